// Installations in a process of their own that take a while: killed with SIGKILL at
// moments spread over the whole installation, and fed a tar bomb.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/install/install_fixture.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using namespace install_testing;

std::vector<Node> small_bundle(const std::string& version) {
  std::vector<Node> nodes = {
      file("Contents/MacOS/Quenlo", "#!/bin/sh\necho " + version + "\n", 0755),
      file("Contents/Info.plist", "<plist>" + version + "</plist>"),
      symlink("Contents/Current", "MacOS"),
  };
  for (int i = 0; i < 40; ++i) {
    nodes.push_back(file("Contents/Resources/r" + std::to_string(i),
                         std::string(2000 + i, 'a' + i % 26) + version));
  }
  return nodes;
}

// The helper started as root, installing the package of the next version.
class HelperInstall : public HelperInstallTest {
 protected:
  pid_t start() {
    return spawn_process({QUENLO_INSTALL_HELPER, m_bundle.string(), m_inputs.package.string(),
                          m_inputs.signature.string(), m_inputs.pubkey.string()},
                         {"TMPDIR=" + m_tmp.string()}, m_err);
  }
  // How long one whole run of `start_run` takes, from start to exit: the median of five
  // runs, each after `reset` and each installing the new bundle, and a tenth more.
  void measure_span(const std::function<pid_t()>& start_run, const std::function<void()>& reset,
                    double& span) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      reset();
      const auto t0 = std::chrono::steady_clock::now();
      const ProcessEnd end = wait_process(start_run());
      runs.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      ASSERT_EQ(end.exit_code, 0) << read_file(m_err);
      ASSERT_EQ(describe_tree(m_bundle), m_new);
    }
    std::sort(runs.begin(), runs.end());
    span = runs[2] * 1.1;
  }

  // The spread of kills is planned from runs measured beforehand; on a busy machine the
  // later runs can all be slower (no kill after the exchange) or faster (none before it)
  // than those. Further kills, each checked like the others, then go past the end or
  // towards the start until both outcomes have been seen.
  static void cover_both_ends(double span, const int& saw_old, const int& saw_new,
                              const std::function<void(double)>& kill_after) {
    for (double late = span * 1.5; saw_new == 0 && late < span * 20; late *= 1.5)
      ASSERT_NO_FATAL_FAILURE(kill_after(late));
    for (double early = span / 4; saw_old == 0 && early > 1; early /= 2)
      ASSERT_NO_FATAL_FAILURE(kill_after(early));
  }
};

TEST_F(HelperInstall, KilledAtAnyMomentTheBundleIsCompletelyOldOrCompletelyNew) {
  prepare(small_bundle("1.2.0"), "", small_bundle("1.3.0"));
  ASSERT_NE(m_old, m_new);

  double span = 0;
  ASSERT_NO_FATAL_FAILURE(measure_span([&] { return start(); }, [&] { reset_to_old(); }, span));

  // 200 kills, one in each 1/200th of the run, at a random point inside it.
  constexpr int kTrials = 200;
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int saw_old = 0, saw_new = 0;
  const auto kill_after = [&](double delay_us) {
    reset_to_old();
    const auto delay = std::chrono::microseconds(static_cast<long>(delay_us));
    SCOPED_TRACE("kill after " + std::to_string(delay.count()) + " us");
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    wait_process(pid);
    // Never a missing, partial or mixed bundle, and never a work folder in its place.
    const std::string now = describe_tree(m_bundle);
    ASSERT_TRUE(now == m_old || now == m_new) << now;
    (now == m_old ? saw_old : saw_new)++;
    EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
  };
  for (int i = 0; i < kTrials; ++i)
    ASSERT_NO_FATAL_FAILURE(kill_after((i + within(random)) * span / kTrials));
  ASSERT_NO_FATAL_FAILURE(cover_both_ends(span, saw_old, saw_new, kill_after));
  // The kills covered the run: some came before the exchange and some after it.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
  RecordProperty("killed_before_exchange", saw_old);
  RecordProperty("killed_after_exchange", saw_new);
}

// The same kills across every way the bundle is replaced: the user's own installation
// with the exchange and with the fall-back moves, and the administrator's side (the
// program started as root) with the exchange and with its own moves. After each kill the
// bundle path holds the complete old or the complete new bundle, or, only in the window
// between the two moves, nothing, with the old bundle whole in a backup folder.
// QUENLO_KILL_TRIALS sets the kills per way (50 by default; bench/install/kill_soak.sh
// runs more).
TEST_F(HelperInstall, KillTableAcrossExchangeMovesAndAdministratorSide) {
  if (!running_as_root()) GTEST_SKIP() << "the administrator's side needs root";
  // The administrator's side installs into the bundle its own file lies in: the old bundle
  // holds the helper as its program.
  prepare(root_bundle(small_bundle("1.2.0")), "", small_bundle("1.3.0"));
  int trials = 50;
  if (const char* env = std::getenv("QUENLO_KILL_TRIALS")) trials = std::max(1, std::atoi(env));
  std::string signature = read_file(m_inputs.signature);
  while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r'))
    signature.pop_back();
  const std::vector<std::string> user = {QUENLO_INSTALL_HELPER, m_bundle.string(),
                                         m_inputs.package.string(), m_inputs.signature.string(),
                                         m_inputs.pubkey.string()};
  // The package on standard input, as pkexec passes it on.
  const platform::UniqueFd package(open(m_inputs.package.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(package.valid());
  const std::vector<std::string> administrator = {(m_bundle / kHelperName).string(),
                                                  "--quenlo-install-update", "1.3.0", signature};
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool moves;
  };
  const Case cases[] = {
      {"user side, exchange", user, false},
      {"user side, moves", user, true},
      {"administrator side, exchange", administrator, false},
      {"administrator side, moves", administrator, true},
  };
  int total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"TMPDIR=" + m_tmp.string()};
    if (c.moves) env.push_back("QUENLO_HELPER_NO_EXCHANGE=1");
    const auto start_case = [&] { return spawn_process(c.argv, env, m_err, -1, package.get()); };
    const auto reset = [&] {
      reset_to_old();
      for (const auto& name : list_folder(m_apps))
        if (name != "Quenlo.app") fs::remove_all(m_apps / name);
    };
    double span = 0;
    ASSERT_NO_FATAL_FAILURE(measure_span(start_case, reset, span));
    std::mt19937 random(20241216);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    int saw_old = 0, saw_new = 0, saw_backup = 0;
    const auto kill_after = [&](double delay_us) {
      reset();
      const auto delay = std::chrono::microseconds(static_cast<long>(delay_us));
      SCOPED_TRACE("kill after " + std::to_string(delay.count()) + " us");
      const pid_t pid = start_case();
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(delay);
      kill(pid, SIGKILL);
      wait_process(pid);
      ++total;
      struct stat st {};
      if (lstat(m_bundle.c_str(), &st) == 0) {
        const std::string now = describe_tree(m_bundle);
        ASSERT_TRUE(now == m_old || now == m_new) << now;
        (now == m_old ? saw_old : saw_new)++;
        return;
      }
      // Between the two moves: the old bundle whole in a backup folder of this run.
      ASSERT_TRUE(c.moves) << "the bundle path is empty after an exchange";
      bool found = false;
      for (const fs::path& folder : {m_tmp, m_apps}) {
        for (const auto& name : list_folder(folder)) {
          const fs::path kept = folder / name / "current_app";
          if (name.find("quenlo-backup-") != std::string::npos && fs::exists(kept) &&
              describe_tree(kept) == m_old)
            found = true;
        }
      }
      ASSERT_TRUE(found) << "the bundle path is empty and no backup holds the old bundle";
      ++saw_backup;
    };
    for (int i = 0; i < trials; ++i) {
      ASSERT_NO_FATAL_FAILURE(kill_after((i + within(random)) * span / trials));
    }
    ASSERT_NO_FATAL_FAILURE(cover_both_ends(span, saw_old, saw_new, kill_after));
    EXPECT_GT(saw_old, 0);
    EXPECT_GT(saw_new, 0);
    RecordProperty(std::string(c.name) + ": old", saw_old);
    RecordProperty(std::string(c.name) + ": new", saw_new);
    RecordProperty(std::string(c.name) + ": old in backup", saw_backup);
    std::printf("%s: %d kills, old %d, new %d, old in backup %d\n", c.name,
                saw_old + saw_new + saw_backup, saw_old, saw_new, saw_backup);
  }
  std::printf("kill trials: %d\n", total);
}

TEST_F(HelperInstall, TarBombOfEmptyFilesFinishesInBoundedMemory) {
  constexpr int kFiles = 100000;
  std::vector<Entry> entries;
  entries.reserve(kFiles + 1);
  entries.push_back({.path = "Quenlo.app/Contents/", .type = AE_IFDIR, .mode = 0755});
  for (int i = 0; i < kFiles; ++i)
    entries.push_back({.path = "Quenlo.app/Contents/f" + std::to_string(i)});
  const std::string package = make_package(entries);
  entries.clear();
  entries.shrink_to_fit();
  prepare(small_bundle("1.2.0"), package);

  const ProcessEnd end = wait_process(start());
  ASSERT_EQ(end.exit_code, 0) << read_file(m_err);
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(m_bundle / "Contents"))
    count += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(count, static_cast<size_t>(kFiles));
  // Memory must not grow with the number of entries: the whole process, package
  // included, stays far below what per-entry bookkeeping of 100,000 files would need.
  // The exact figure is measured by bench/install.
  EXPECT_LT(end.max_rss_kib, static_cast<long>(package.size() / 1024) + 64 * 1024);
  RecordProperty("max_rss_kib", static_cast<int>(end.max_rss_kib));
  EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenlo::update
