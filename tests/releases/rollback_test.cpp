// The watcher of a restart, run as the program runs it: a process of its own (the watch
// helper) that starts the new program from a real bundle folder, waits for its health
// report on the inherited socket and puts the kept old bundle back when the new one exits,
// crashes, hangs or cannot be executed at all. The bundles' programs are small shell
// scripts that speak the same protocol as the real program (a line "healthy" on
// descriptor 3), except the corrupt one, which is a cut-off ELF file exec refuses.
//
// The kill table SIGKILLs the watcher, the new program or both at random moments of the
// probation and of the rollback; afterwards the bundle path must hold a complete bundle,
// byte for byte the old or the new one, that starts. QUENLO_KILL_TRIALS sets how many
// trials (bench/install/rollback_soak.sh runs hundreds).
#include "update/rollback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Every entry below a folder with its type, mode and content: a bundle byte for byte.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::string value = std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) value += read_file(it->path());
    out[fs::relative(it->path(), dir).string()] = value;
  }
  return out;
}

// What the bundle's program does once started.
enum class Behaviour { kHealthy, kExits, kCrashes, kHangs, kCorrupt, kHandsOver };

std::string script_for(Behaviour behaviour, const std::string& version) {
  // Every start is logged (version and pid) where the test reads it.
  std::string head = "#!/bin/sh\necho \"" + version + " $$\" >> \"$QUENLO_TEST_LOG\"\n";
  switch (behaviour) {
    case Behaviour::kHealthy:
      // Up for a moment, then healthy; a start without a watcher has no descriptor 3.
      return head + "sleep 0.2\n(printf 'healthy\\n' >&3) 2>/dev/null\nexec 3>&-\nexec sleep 30\n";
    case Behaviour::kExits:
      return head + "exit 1\n";
    case Behaviour::kCrashes:
      return head + "kill -SEGV $$\nsleep 30\n";
    case Behaviour::kHangs:
      return head + "exec sleep 30\n";
    case Behaviour::kCorrupt:
      return "";
    case Behaviour::kHandsOver:
      // Another instance runs already and got the launch: not a failure.
      return head + "printf 'handed-over\\n' >&3\nexit 0\n";
  }
  return "";
}

void make_bundle(const fs::path& dir, Behaviour behaviour, const std::string& version) {
  fs::create_directories(dir / "share");
  write_file(dir / "quenlo-bundle.json",
             "{\n  \"id\": \"com.quenlo.desktop\",\n  \"version\": \"" + version +
                 "\",\n  \"platform\": \"linux-x86_64\",\n  \"updates\": \"self\"\n}\n");
  write_file(dir / "share" / "notes.txt", "version " + version + "\n");
  if (behaviour == Behaviour::kCorrupt) {
    fs::copy_file(QUENLO_BROKEN_CORRUPT, dir / "quenlo");
    fs::permissions(dir / "quenlo", fs::perms(0755));
  } else {
    write_file(dir / "quenlo", script_for(behaviour, version), fs::perms(0755));
  }
}

class Rollback : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quenlo-rollback-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    m_apps = m_root / "apps";
    m_data = m_root / "data";
    fs::create_directories(m_apps);
  }
  void TearDown() override {
    kill_started();
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  fs::path bundle() const { return m_apps / "Quenlo"; }
  fs::path kept() const { return kept_bundle_path(bundle()); }
  fs::path log() const { return m_root / "starts.log"; }

  // The installed new version (at the bundle path) and the kept old one, as an
  // installation leaves them.
  void install(Behaviour new_behaviour, bool with_kept = true) {
    make_bundle(bundle(), new_behaviour, "1.3.0");
    if (with_kept) make_bundle(kept(), Behaviour::kHealthy, "1.2.0");
    m_new = tree(bundle());
    if (with_kept) m_old = tree(kept());
  }

  // Starts the watch helper; returns its pid.
  pid_t start_watcher(std::chrono::milliseconds allowance = 5s) {
    const std::string probation = "200";
    const std::string allowance_ms = std::to_string(allowance.count());
    const std::string data = m_data.string();
    const std::string exe = (bundle() / "quenlo").string();
    const std::string log_text = log().string();
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("QUENLO_TEST_LOG", log_text.c_str(), 1);
      execl(QUENLO_WATCH_HELPER, QUENLO_WATCH_HELPER, probation.c_str(), allowance_ms.c_str(),
            data.c_str(), exe.c_str(), "--an-argument", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  static int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The "<version> <pid>" lines of the starts so far.
  std::vector<std::pair<std::string, pid_t>> starts() const {
    std::vector<std::pair<std::string, pid_t>> out;
    std::istringstream in(read_file(log()));
    std::string version;
    pid_t pid = 0;
    while (in >> version >> pid) out.emplace_back(version, pid);
    return out;
  }

  void kill_started() {
    for (const auto& [version, pid] : starts()) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
  }

  bool rejected(const std::string& version) const {
    auto parsed = semver::parse(version);
    return parsed && is_rejected_version(m_data, *parsed);
  }

  fs::path m_root, m_apps, m_data;
  std::map<std::string, std::string> m_old, m_new;
};

TEST_F(Rollback, AReleaseThatCannotStartIsRolledBackAndTheOldProgramStarts) {
  struct Case {
    const char* name;
    Behaviour behaviour;
  };
  constexpr Case kCases[] = {
      {"exits at once", Behaviour::kExits},
      {"crashes", Behaviour::kCrashes},
      {"hangs without a window", Behaviour::kHangs},
      {"cannot be executed (cut-off ELF)", Behaviour::kCorrupt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    install(c.behaviour);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(start_watcher(1500ms)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(tree(bundle()), m_old) << "the bundle path does not hold the old bundle";
    EXPECT_FALSE(fs::exists(kept())) << "the rejected tree was left beside the bundle";
    EXPECT_TRUE(rejected("1.3.0"));
    EXPECT_FALSE(rejected("1.3.1"));
    // The old program was started again, once, and runs.
    ASSERT_TRUE([&] {
      for (int i = 0; i < 100; ++i) {
        if (!starts().empty() && starts().back().first == "1.2.0") return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }()) << read_file(log());
    const pid_t old_pid = starts().back().second;
    EXPECT_EQ(kill(old_pid, 0), 0) << "the old program is not running";
    // A hung new program does not linger.
    for (const auto& [version, pid] : starts()) {
      if (version == "1.3.0") {
        EXPECT_NE(kill(pid, 0), 0) << "the failed program still runs";
      }
    }
    // Nothing but the bundle, no work folders, in the bundle's folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_apps), fs::directory_iterator()), 1);
  }
}

TEST_F(Rollback, AHealthyReleaseStaysAndTheKeptBundleGoes) {
  install(Behaviour::kHealthy);
  EXPECT_EQ(wait_exit(start_watcher()), 0);
  EXPECT_EQ(tree(bundle()), m_new);
  EXPECT_FALSE(fs::exists(kept()));
  EXPECT_FALSE(rejected("1.3.0"));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(kill(starts().front().second, 0), 0) << "the healthy program did not stay up";
  EXPECT_EQ(std::distance(fs::directory_iterator(m_apps), fs::directory_iterator()), 1);
}

TEST_F(Rollback, ALaunchHandedOverToARunningInstanceMovesNothing) {
  install(Behaviour::kHandsOver);
  EXPECT_EQ(wait_exit(start_watcher()), 0);
  EXPECT_EQ(tree(bundle()), m_new);
  EXPECT_EQ(tree(kept()), m_old) << "the way back went before the new version proved healthy";
  EXPECT_FALSE(rejected("1.3.0"));
}

TEST_F(Rollback, WithoutAUsableKeptBundleNothingIsMoved) {
  struct Case {
    const char* name;
    bool kept;
    bool marker;
  };
  constexpr Case kCases[] = {
      {"no kept bundle", false, false},
      {"kept folder without a marker", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    install(Behaviour::kExits, false);
    if (c.kept) {
      fs::create_directories(kept());
      write_file(kept() / "quenlo", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    }
    EXPECT_EQ(wait_exit(start_watcher()), 2);
    EXPECT_EQ(tree(bundle()), m_new);
    EXPECT_EQ(starts().size(), 1u) << "something else was started";
  }
}

TEST_F(Rollback, RejectedVersionsFileThatIsDamagedListsNothingAndIsRepaired) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case kCases[] = {
      {"not JSON", "{\"versions\": [\"1.3.0\""},
      {"wrong shape", "[\"1.3.0\"]"},
      {"oversized", "{\"versions\": [\"1.3.0\"], \"pad\": \"" + std::string(100'000, 'x') + "\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(m_data);
    write_file(rejected_versions_file(m_data), c.content);
    EXPECT_FALSE(rejected("1.3.0"));
    ASSERT_TRUE(record_rejected_version(m_data, *semver::parse("1.4.0")));
    EXPECT_TRUE(rejected("1.4.0"));
    EXPECT_FALSE(rejected("1.3.0"));
  }
  // A FIFO in its place lists nothing without waiting for a writer, and is replaced.
  fs::remove(rejected_versions_file(m_data));
  ASSERT_EQ(mkfifo(rejected_versions_file(m_data).c_str(), 0600), 0);
  EXPECT_FALSE(rejected("1.4.0"));
  ASSERT_TRUE(record_rejected_version(m_data, *semver::parse("1.5.0")));
  EXPECT_TRUE(rejected("1.5.0"));
}

// SIGKILL at random moments. After each trial the bundle path holds the complete old or
// new bundle, and its program starts and reports healthy.
TEST_F(Rollback, KillTableLeavesACompleteBundleThatStarts) {
  enum class Target { kWatcher, kNewProgram, kBoth };
  struct Case {
    const char* name;
    Behaviour behaviour;
    Target target;
  };
  constexpr Case kCases[] = {
      {"watcher during probation of a working release", Behaviour::kHealthy, Target::kWatcher},
      {"new program during probation (a crash)", Behaviour::kHealthy, Target::kNewProgram},
      {"new program, then the watcher during the rollback", Behaviour::kHealthy, Target::kBoth},
  };
  int trials = 4;
  if (const char* value = std::getenv("QUENLO_KILL_TRIALS")) trials = std::max(1, std::atoi(value));
  // A failure names the seed; QUENLO_KILL_SEED replays its kill times.
  unsigned seed = std::random_device{}();
  if (const char* value = std::getenv("QUENLO_KILL_SEED"))
    seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
  std::printf("kill times from QUENLO_KILL_SEED=%u\n", seed);
  std::mt19937 random(seed);
  std::map<std::string, int> outcomes;
  for (const auto& c : kCases) {
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(c.name) + ", trial " + std::to_string(trial) +
                   " (QUENLO_KILL_SEED=" + std::to_string(seed) + ")");
      TearDown();
      SetUp();
      install(c.behaviour);
      const pid_t watcher = start_watcher();
      // The new program is up within moments; its report comes after 0.2 s.
      const auto delay =
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400'000)(random));
      std::this_thread::sleep_for(delay);
      auto new_program = [&]() -> pid_t {
        for (const auto& [version, pid] : starts())
          if (version == "1.3.0") return pid;
        return -1;
      };
      if (c.target == Target::kWatcher) {
        kill(watcher, SIGKILL);
      } else {
        if (pid_t pid = new_program(); pid > 0) kill(pid, SIGKILL);
        if (c.target == Target::kBoth) {
          std::this_thread::sleep_for(
              std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300'000)(random)));
          kill(watcher, SIGKILL);
        }
      }
      wait_exit(watcher);
      kill_started();

      const auto now = tree(bundle());
      const bool is_old = now == m_old;
      const bool is_new = now == m_new;
      ASSERT_TRUE(is_old || is_new) << "the bundle path holds neither bundle whole";
      // Beside it: nothing, or the other bundle whole (a watcher killed before it could
      // discard it).
      if (fs::exists(kept())) {
        const auto other = tree(kept());
        EXPECT_TRUE(other == (is_old ? m_new : m_old) || other == m_old)
            << "the kept folder holds a broken tree";
      }
      outcomes[std::string(c.name) + (is_old ? ": old" : ": new")]++;

      // It starts: run the program at the bundle path under a watcher of its own.
      fs::remove(log());
      std::error_code ec;
      fs::remove_all(kept(), ec);
      const pid_t check = start_watcher();
      EXPECT_EQ(wait_exit(check), 0) << "the bundle at the bundle path does not start";
      kill_started();
    }
  }
  for (const auto& [what, count] : outcomes) std::printf("  %s: %d\n", what.c_str(), count);
}

}  // namespace
}  // namespace quenlo::update
