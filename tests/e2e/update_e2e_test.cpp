// The self-update as a user lives it: the release archive of this build's bundle is unpacked
// into a folder, the demo service offers the next version (the 1.3.0 bundle the build
// assembles, packed and signed by quenlo-release), and the installed program is launched.
// The "Update ready" prompt is found on screen with xdotool and read off a screenshot
// (kept as an artifact) with OCR; Return restarts into the new version, Escape keeps the
// old one running with the new one already installed; a package signed with another key
// changes nothing. A folder that is not a self-updating bundle (no marker, a package
// manager's copy, a read-only file system) is never touched, nothing is even asked of the
// service, and the About window says why.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kNextVersion[] = QUENLO_NEXT_VERSION;
constexpr char kEndpointPath[] = "/mac/latest.json";
// Checking, downloading, verifying and unpacking take a few seconds; this is only the
// bound for a machine under heavy load.
constexpr Ms kPromptTimeout = 120s;
// The probation the rollback tests give the new program (the program's own is 10 s).
constexpr Ms kTestProbation = 2s;
constexpr char kFixedVersion[] = QUENLO_FIXED_VERSION;
constexpr char kAfterRotationVersion[] = QUENLO_AFTER_ROTATION_VERSION;

// The pids of running processes whose executable is exactly `path`.
std::vector<pid_t> processes_running(const fs::path& path) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && exe == path) {
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (process_alive(pid)) found.push_back(pid);
    }
  }
  return found;
}

// The pids of running processes whose executable lies below `folder` (also one whose file
// has since been deleted or moved away, as a watcher's is).
std::vector<pid_t> processes_under(const fs::path& folder) {
  std::vector<pid_t> found;
  if (folder.empty()) return found;
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", link_ec).string();
    if (!link_ec && exe.starts_with(prefix)) {
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (process_alive(pid)) found.push_back(pid);
    }
  }
  return found;
}

// Ends every program started from below `folder` (relaunched programs and watchers run in
// sessions of their own) and waits until none is left.
void stop_programs_under(const fs::path& folder) {
  for (int round = 0; round < 50; ++round) {
    const auto pids = processes_under(folder);
    if (pids.empty()) return;
    for (pid_t pid : pids) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Every entry below a folder (and the folder itself) with its type, mode, modification
// time and content, byte for byte: what "never touched" means.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string value = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " ";
    std::error_code ec;
    if (S_ISREG(st.st_mode)) value += read_text(path);
    if (S_ISLNK(st.st_mode)) value += fs::read_symlink(path, ec).string();
    out[fs::relative(path, dir).string()] = value;
  };
  add(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    add(it->path());
  }
  return out;
}

// The names whose entries differ between two snapshots (added, removed or changed).
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> names;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != value) names.push_back(name);
  }
  for (const auto& [name, value] : after) {
    if (!before.contains(name)) names.push_back(name);
  }
  return names;
}

// The names in a folder and, below it, their sizes: what "nothing changed on disk" means.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string line = fs::relative(it->path(), dir).string();
    // A file that goes while it is listed is listed without a size, not thrown about.
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) line += " " + std::to_string(size);
    }
    out.insert(line);
  }
  return out;
}

class UpdateE2E : public ReleasesE2ETest {
 protected:
  UpdateE2E() : ReleasesE2ETest("quenlo-update-e2e") {
    // About and the restart prompt are read from the accessibility tree.
    m_setup.display.accessibility = true;
  }

  void SetUp() override {
    ReleasesE2ETest::SetUp();
    if (HasFatalFailure()) return;
    // Installed: this build's bundle (build/bundle/quenlo) as quenlo-release packs it,
    // unpacked as a user would. Next: a copy of the 1.3.0 bundle the build assembles
    // (build/next-bundle/quenlo), which publish() packs and signs.
    ASSERT_NO_FATAL_FAILURE(install_release());
    fs::create_directories(m_root / "next");
    fs::copy(binary_dir() / "next-bundle" / "quenlo", m_root / "next" / "Quenlo",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    m_installed_bytes = read_text(bundle() / "quenlo");
    m_next_bytes = read_text(m_root / "next" / "Quenlo" / "quenlo");
    ASSERT_NE(m_installed_bytes, m_next_bytes);
    // Both are bundles as the build made them: their markers name the application, the
    // version and "self".
    ASSERT_TRUE(fs::exists(m_root / "next" / "Quenlo" / "quenlo-bundle.json"));
  }

  void TearDown() override {
    // A relaunched program runs in a session of its own, outside the harness's reach.
    for (pid_t pid : m_relaunched) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    stop_programs_under(m_root);
    ReleasesE2ETest::TearDown();
  }
  // The program has ended; its read-only mount can go before the folder is removed.
  void before_removing_root() override {
    if (!m_mounted.empty()) {
      auto r = run_command({"umount", "-l", m_mounted.string()});
      EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
    }
  }

  fs::path bundle() const { return m_root / "apps" / "quenlo"; }
  fs::path state_file() const {
    return home() / ".local/share/com.quenlo.desktop/.window-state.json";
  }

  // Packs this build's bundle with quenlo-release and unpacks the archive into apps/.
  void install_release() {
    const fs::path archive =
        pack_release(binary_dir() / "bundle" / "quenlo", "1.2.0", dev_key(),
                     "https://localhost/releases", m_root / "installed-release");
    ASSERT_FALSE(archive.empty());
    ASSERT_EQ(unpack_release(archive, m_root / "apps"), bundle());
  }

  static void write_marker(const fs::path& folder, const std::string& version,
                           const std::string& updates) {
    nlohmann::json marker = {{"id", "com.quenlo.desktop"},
                             {"version", version},
                             {"platform", "linux-" + arch()},
                             {"updates", updates}};
    std::ofstream(folder / "quenlo-bundle.json") << marker.dump(2) << "\n";
  }

  // This machine's processor name as platform keys write it (x86_64, aarch64).
  static std::string arch() {
    struct utsname names {};
    return ::uname(&names) == 0 ? names.machine : "";
  }

  // Makes `dir` a read-only mount of itself. An error text when the system refuses.
  std::string mount_read_only(const fs::path& dir) {
    auto bind = run_command({"mount", "--bind", dir.string(), dir.string()});
    if (!bind || bind->status != 0) return bind ? bind->err : bind.error();
    m_mounted = dir;
    auto ro = run_command({"mount", "-o", "remount,bind,ro", dir.string()});
    if (!ro || ro->status != 0) return ro ? ro->err : ro.error();
    return "";
  }

  // The updater is silent: whatever the toolkit may write, no line of the program's output
  // is about updates or bundles.
  static void expect_nothing_printed_about_updates(const Process& app) {
    std::string out = app.stdout_text() + app.stderr_text();
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"updater", "updates", "quenlo-bundle", "marker"}) {
      EXPECT_EQ(out.find(word), std::string::npos) << "the program printed about updates: " << out;
    }
  }

  // Requests the program's updater made, for any path.
  int updater_requests() {
    auto records = demo().requests();
    return static_cast<int>(std::count_if(
        records.begin(), records.end(),
        [](const RequestRecord& r) { return r.user_agent.starts_with("quenlo-updater/"); }));
  }

  // Opens About through the application's exported action, as a desktop's menu does,
  // and reads the window until `expected` shows.
  void expect_about_says(const std::string& expected) {
    auto about = open_about_by_action();
    ASSERT_TRUE(about) << about.error();
    const std::string wanted = normalized_text(expected);
    const std::string text = read_window_text(*about, expected);
    const bool read = text.find(wanted) != std::string::npos;
    EXPECT_TRUE(read) << "About does not say \"" << wanted << "\": \"" << text << "\"";
  }

  // Starts the program installed in the bundle folder; the fixture stops it at the end.
  Process* launch_installed() {
    LaunchOptions options;
    options.program = bundle() / "quenlo";
    return launch(options);
  }

  // Publishes the next version on the demo service, signed with `key`; `extra` goes to
  // quenlo-release package as well.
  void publish(const fs::path& key, const std::vector<std::string>& extra = {}) {
    ASSERT_FALSE(pack_release(m_root / "next" / "Quenlo", kNextVersion, key,
                              demo().base_url() + "/releases", m_root / "releases", extra)
                     .empty());
  }

  // Publishes the bundle the build assembled in <build>/<built>/quenlo as `version`, signed
  // with `key`, in place of whatever was published before. Returns the program's bytes.
  std::string publish_built(const std::string& built, const std::string& version,
                            const fs::path& key) {
    const fs::path copy = m_root / "published" / built / "Quenlo";
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::create_directories(copy.parent_path());
    fs::copy(binary_dir() / built / "quenlo", copy,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& entry : fs::directory_iterator(m_root / "releases"))
      fs::remove_all(entry.path());
    (void)pack_release(copy, version, key, demo().base_url() + "/releases", m_root / "releases");
    return read_text(copy / "quenlo");
  }

  // Starts the program installed in the bundle folder with a short probation; the fixture
  // stops it (and whatever it relaunches) at the end.
  Process* launch_on_probation() {
    LaunchOptions options;
    options.program = bundle() / "quenlo";
    options.env_set = {{"QUENLO_PROBATION_MS", std::to_string(kTestProbation.count())}};
    return launch(options);
  }

  // Answers "Restart" on the prompt and waits for the old program to end.
  void restart_from(Process* app, const std::string& version) {
    std::string prompt = read_prompt(version);
    ASSERT_FALSE(prompt.empty());
    ASSERT_TRUE(display().activate(prompt));
    ASSERT_TRUE(display().key("Return"));
    auto status = app->wait(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "the old program did not end";
    EXPECT_EQ(*status, 0) << app->stderr_text();
  }

  // Waits until exactly one program runs from the bundle path and nothing else (no
  // watcher) is left from below the test's folder; its pid.
  pid_t wait_for_single_program() {
    pid_t found = -1;
    const bool settled = wait_until(
        [&] {
          const auto at_bundle = processes_running(bundle() / "quenlo");
          const auto all = processes_under(m_root);
          if (at_bundle.size() != 1 || all.size() != 1) return false;
          // The watcher runs the old program's file too, which is at the bundle path again
          // after a rollback: it must have ended.
          const std::string command =
              read_text("/proc/" + std::to_string(at_bundle.front()) + "/cmdline");
          if (command.find("--quenlo-watch-restart") != std::string::npos) return false;
          found = at_bundle.front();
          return true;
        },
        kWindowTimeout, 200ms);
    EXPECT_TRUE(settled) << "not exactly one program from " << bundle();
    return settled ? found : -1;
  }

  fs::path kept() const { return m_root / "apps" / ".quenlo.previous"; }
  fs::path rejected_file() const {
    return home() / ".local/share/com.quenlo.desktop/rejected-releases.json";
  }

  std::string package_path() const {
    for (const auto& entry : fs::directory_iterator(m_root / "releases")) {
      if (entry.path().extension() == ".gz") return "/releases/" + entry.path().filename().string();
    }
    return "";
  }

  // Requests for the update endpoint or the package, made by a program of `version`.
  int requests_by(const std::string& version, const std::string& path) {
    auto records = demo().requests();
    return static_cast<int>(
        std::count_if(records.begin(), records.end(), [&](const RequestRecord& r) {
          return r.path == path && r.user_agent == "quenlo-updater/" + version;
        }));
  }

  // Waits for the prompt, keeps a screenshot of it and checks its texts; the window id.
  std::string read_prompt(const std::string& version = kNextVersion) {
    auto prompt = display().wait_for_window("^Update ready$", kPromptTimeout);
    if (!prompt) {
      ADD_FAILURE() << "no prompt: " << prompt.error();
      return "";
    }
    std::string id = *prompt;
    const std::string text = read_window_text(id, "Restart now to use it?");
    const bool read = text.find("Restart now to use it?") != std::string::npos;
    EXPECT_TRUE(read) << "the prompt could not be read: \"" << text << "\"";
    const std::string expected[] = {"Update ready",
                                    "Quenlo " + version + " is ready. Restart now to use it?",
                                    "Restart", "Later"};
    for (const auto& phrase : expected) {
      EXPECT_NE(text.find(phrase), std::string::npos)
          << "\"" << phrase << "\" is not in \"" << text << "\"";
    }
    return id;
  }

  fs::path m_mounted;
  std::vector<pid_t> m_relaunched;
  std::string m_installed_bytes;
  std::string m_next_bytes;
};

const fs::path kDevKey = dev_key();

class UpdateOnBoth : public BothBackends<UpdateE2E> {};
INSTANTIATE_TEST_SUITE_P(, UpdateOnBoth, kBothBackends, backend_test_name);

TEST_P(UpdateOnBoth, RestartRunsTheNewVersionFromTheBundle) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  Process* old_app = launch_installed();
  ASSERT_NE(old_app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(demo().report("loaded"));

  std::string prompt = read_prompt();
  ASSERT_FALSE(prompt.empty());
  // Installed before the question is asked.
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_next_bytes);
  EXPECT_EQ(requests_by("1.2.0", kEndpointPath), 1);

  std::error_code ec;
  fs::remove(state_file(), ec);
  demo().clear_report("loaded");
  ASSERT_TRUE(display().activate(prompt));
  ASSERT_TRUE(display().key("Return"));

  auto status = old_app->wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the old program did not end";
  EXPECT_EQ(*status, 0) << old_app->stderr_text();
  auto state = nlohmann::json::parse(read_text(state_file()), nullptr, false);
  EXPECT_TRUE(state.is_object() && state.contains("main")) << "the window state was not written";

  // The new program: started from the bundle path, its file is the next version's, and it
  // asks the service as that version.
  ASSERT_TRUE(
      wait_until([&] { return !processes_running(bundle() / "quenlo").empty(); }, kWindowTimeout))
      << "no program was started from " << bundle();
  m_relaunched = processes_running(bundle() / "quenlo");
  ASSERT_EQ(m_relaunched.size(), 1u);
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_next_bytes);
  EXPECT_TRUE(display().wait_for_window());
  EXPECT_TRUE(demo().report("loaded")) << "the new program did not show the service";
  EXPECT_TRUE(
      wait_until([&] { return requests_by(kNextVersion, kEndpointPath) == 1; }, kReportTimeout))
      << "the new program did not check for updates";
  // It finds nothing newer: no download, no prompt.
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(requests_by(kNextVersion, package_path()), 0);
  EXPECT_TRUE(display().find_windows("^Update ready$").empty());
  EXPECT_TRUE(process_alive(m_relaunched.front()));
}

// The restart after an update asks a page with an unsent draft first, as every quit
// does: Stay on Page keeps the old program with the draft (the new version is installed
// and runs from the next quit on); Leave Page at that quit ends it, and the new version
// starts.
class RestartWithDraftE2E : public UpdateE2E {
 protected:
  RestartWithDraftE2E() { m_setup.demo.start_page = "test/quit/draft.html"; }
};

TEST_F(RestartWithDraftE2E, TheRestartAsksThePageFirst) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  // The update waits for the draft: its prompt, once up, takes the program's input.
  auto held = demo().control("POST", "/manifest-hold");
  ASSERT_TRUE(held && held->status == 204);
  Process* old_app = launch_installed();
  ASSERT_NE(old_app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(demo().report("loaded"));
  ASSERT_TRUE(display().activate(*window));
  auto content = display().content_geometry(*window);
  ASSERT_TRUE(content);
  ASSERT_TRUE(display().click(content->x + 300, content->y + 350));
  ASSERT_TRUE(display().type("Dear Ada"));
  ASSERT_TRUE(demo().report("edited"));
  auto released = demo().control("DELETE", "/manifest-hold");
  ASSERT_TRUE(released && released->status == 204);

  std::string prompt = read_prompt();
  ASSERT_FALSE(prompt.empty());
  ASSERT_TRUE(display().activate(prompt));
  ASSERT_TRUE(display().key("Return"));  // Restart
  const std::string leave = "^Leave page\\?$";
  auto question = display().wait_for_window(leave, kReportTimeout);
  ASSERT_TRUE(question) << "the restart did not ask the page";
  ASSERT_TRUE(display().activate(*question));
  ASSERT_TRUE(display().key("Escape"));  // Stay on Page
  ASSERT_TRUE(display().wait_until_gone(leave, kReportTimeout));
  EXPECT_TRUE(old_app->running()) << "Stay on Page did not keep the program";
  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+s"));
  auto kept = demo().report_json("still-here");
  ASSERT_TRUE(kept.is_object()) << "the page is gone after Stay on Page";
  EXPECT_EQ(kept.value("draft", ""), "Dear Ada");
  EXPECT_TRUE(processes_running(bundle() / "quenlo").empty()) << "the new version started";

  demo().clear_report("loaded");
  ASSERT_TRUE(display().key("ctrl+q"));
  question = display().wait_for_window(leave, kReportTimeout);
  ASSERT_TRUE(question) << "the quit did not ask the page";
  ASSERT_TRUE(display().activate(*question));
  ASSERT_TRUE(display().key("Return"));  // Leave Page
  auto status = old_app->wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the old program did not end";
  EXPECT_EQ(*status, 0) << old_app->stderr_text();
  ASSERT_TRUE(
      wait_until([&] { return !processes_running(bundle() / "quenlo").empty(); }, kWindowTimeout))
      << "the new version did not start";
  m_relaunched = processes_running(bundle() / "quenlo");
  EXPECT_TRUE(demo().report("loaded")) << "the new program did not show the service";
}

TEST_F(UpdateE2E, LaterWhileTheWindowIsClosedKeepsTheOldProgramWithTheNewOneInstalled) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  Process* app = launch_installed();
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window);

  std::string prompt = read_prompt();
  ASSERT_FALSE(prompt.empty());
  // The release was found, downloaded and installed, and the window's process never
  // loaded the HTTP client or the TLS library: the fetcher did the network half.
  const std::string maps = read_text(fs::path("/proc") / std::to_string(app->pid()) / "maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libcurl", "libssl.so", "libcrypto.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded";
  }
  // The question outlives a closed (hidden) main window and is still answered.
  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone("^Quenlo$"));
  ASSERT_FALSE(display().find_windows("^Update ready$").empty());
  ASSERT_TRUE(display().activate(prompt));
  ASSERT_TRUE(display().key("Escape"));
  EXPECT_TRUE(display().wait_until_gone("^Update ready$"));

  // Still running, no second check (the next one is hours away), the new version waiting
  // in the bundle for the next start.
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_TRUE(app->running()) << app->stderr_text();
  EXPECT_EQ(demo().count_requests("GET", kEndpointPath), 1);
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_next_bytes);
  EXPECT_TRUE(display().find_windows("^Update ready$").empty());
}

// A link of the program's scheme that arrives while the restart prompt waits for its
// answer waits too: the page stays, the prompt stays, and once the user answers "Later"
// the link's page loads.
TEST_F(UpdateE2E, ALinkWaitsForTheAnswerToTheRestartPrompt) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  Process* app = launch_installed();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  std::string prompt = read_prompt();
  ASSERT_FALSE(prompt.empty());
  ASSERT_TRUE(demo().clear_requests());

  // The second start hands the link over and ends.
  SpawnOptions second;
  second.argv = {(bundle() / "quenlo").string(), "com.quenlo.desktop:/callback?code=abc&state=xyz"};
  second.env_set = program_env();
  auto forwarded = Process::spawn(second);
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_EQ(forwarded->wait(kExitTimeout), 0);
  // Calls reach the running program in order: About has come up, so has the link.
  auto about = open_about_by_action();
  ASSERT_TRUE(about) << about.error();
  EXPECT_FALSE(
      wait_until([&] { return demo().count_requests("GET", "/callback") > 0; }, kQuietPeriod))
      << "the link's page loaded while the prompt waited";
  EXPECT_FALSE(display().find_windows("^Update ready$").empty()) << "the link answered the prompt";
  EXPECT_TRUE(app->running());

  ASSERT_TRUE(display().activate(prompt));
  ASSERT_TRUE(display().key("Escape"));  // Later
  const nlohmann::json loaded = demo().report_json("callback");
  ASSERT_TRUE(loaded.is_object()) << "the waiting link was dropped";
  EXPECT_EQ(loaded.value("href", ""), demo().base_url() + "/callback?code=abc&state=xyz");
  EXPECT_EQ(demo().count_requests("GET", "/callback"), 1);
  EXPECT_TRUE(app->running()) << "the link restarted the program";
}

TEST_F(UpdateE2E, PackageSignedWithAnotherKeyChangesNothing) {
  // A real minisign key pair the program does not trust.
  const fs::path other = m_root / "other.key";
  auto made = run_command(
      {"minisign", "-G", "-W", "-p", (m_root / "other.pub").string(), "-s", other.string()});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error());
  ASSERT_NO_FATAL_FAILURE(publish(other));
  const auto before = listing(m_root / "apps");

  Process* app = launch_installed();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  const std::string package = package_path();
  ASSERT_TRUE(wait_until([&] { return requests_by("1.2.0", package) == 1; }, kPromptTimeout))
      << "the package was not downloaded";

  // Verification follows the download at once; a prompt would come within seconds.
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_TRUE(display().find_windows("^Update ready$").empty()) << "a prompt appeared";
  EXPECT_TRUE(app->running()) << app->stderr_text();
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_installed_bytes);
  EXPECT_EQ(listing(m_root / "apps"), before);
  EXPECT_EQ(demo().count_requests("GET", kEndpointPath), 1);
}

// A copy of the program in a folder that is no bundle (as in ~/bin, beside other files)
// is left alone by the updater, with a newer signed release on offer: the update thread
// asks nothing, downloads nothing and changes nothing.
TEST_F(UpdateE2E, FolderWithoutMarkerIsNeverTouched) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  fs::remove(bundle() / "quenlo-bundle.json");
  fs::create_directories(bundle() / "scripts");
  std::ofstream(bundle() / "notes.txt") << "the user's own notes\n";
  std::ofstream(bundle() / "scripts" / "backup.sh") << "#!/bin/sh\nrsync -a ~ /mnt\n";
  fs::create_symlink("scripts/backup.sh", bundle() / "backup");
  const auto before = snapshot(m_root / "apps");

  Process* app = launch_installed();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(demo().report("loaded"));
  // A self-updating bundle asks the endpoint within moments of start-up (the tests above);
  // this one must not, now or later.
  std::this_thread::sleep_for(2 * kQuietPeriod);
  EXPECT_EQ(updater_requests(), 0) << "the updater asked the service";
  EXPECT_EQ(demo().count_requests("GET", package_path()), 0) << "the package was downloaded";
  EXPECT_TRUE(display().find_windows("^Update ready$").empty()) << "a prompt appeared";
  EXPECT_TRUE(app->running()) << app->stderr_text();
  expect_nothing_printed_about_updates(*app);
  EXPECT_EQ(changed(before, snapshot(m_root / "apps")), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(
      expect_about_says("Updates are off: this copy was not installed from a Quenlo release"));
}

TEST_F(UpdateE2E, PackageManagedBundleMakesNoDownloadAndAboutSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  write_marker(bundle(), "1.2.0", "package-manager");
  const auto before = snapshot(m_root / "apps");

  Process* app = launch_installed();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(demo().report("loaded"));
  ASSERT_NO_FATAL_FAILURE(expect_about_says("Updates come from your package manager"));
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(updater_requests(), 0) << "the updater asked the service";
  EXPECT_TRUE(display().find_windows("^Update ready$").empty()) << "a prompt appeared";
  EXPECT_TRUE(app->running()) << app->stderr_text();
  expect_nothing_printed_about_updates(*app);
  EXPECT_EQ(changed(before, snapshot(m_root / "apps")), std::vector<std::string>{});
}

TEST_F(UpdateE2E, BundleOnReadOnlyFileSystemMakesNoDownloadAndAboutSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  if (const std::string refused = mount_read_only(bundle()); !refused.empty()) {
    GTEST_SKIP() << "this system does not allow a read-only bind mount of " << bundle() << ": "
                 << refused;
  }
  const auto before = snapshot(m_root / "apps");

  Process* app = launch_installed();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(demo().report("loaded"));
  ASSERT_NO_FATAL_FAILURE(
      expect_about_says("Updates are off: Quenlo is installed on a read-only file system"));
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(updater_requests(), 0) << "the updater asked the service";
  EXPECT_TRUE(display().find_windows("^Update ready$").empty()) << "a prompt appeared";
  EXPECT_TRUE(app->running()) << app->stderr_text();
  expect_nothing_printed_about_updates(*app);
  EXPECT_EQ(changed(before, snapshot(m_root / "apps")), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// The service stalls the first package download at half (the demo service's fault kit), the
// user quits while it hangs, and starts Quenlo again: the second launch asks the service
// only for the rest, verifies the whole and installs the release.
class ResumeE2E : public UpdateE2E {
 protected:
  ResumeE2E() { m_setup.demo.extra_args = {"--fault", "stall=50%", "--fault", "times=1"}; }
};

TEST_F(ResumeE2E, QuitDuringTheDownloadAndTheNextLaunchAsksOnlyForTheRest) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  const std::string package = package_path();
  const uint64_t size = fs::file_size(m_root / package.substr(1));
  const uint64_t half = size / 2;
  const fs::path part = home() / ".local/share/com.quenlo.desktop/update/package.part";

  Process* first = launch_installed();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) == half && !ec;
      },
      kPromptTimeout))
      << "the first half did not arrive in " << part;
  struct stat st {};
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first->terminate();
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_installed_bytes);

  Process* second = launch_installed();
  ASSERT_NE(second, nullptr);
  ASSERT_FALSE(read_prompt().empty());
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_next_bytes);

  std::vector<std::string> ranges;
  for (const auto& r : demo().requests()) {
    if (r.path == package) ranges.push_back(r.range);
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
  // Installed: the kept download is gone.
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// A release published to 20% of the installations: an installation whose kept bucket is
// outside asks for the manifest and leaves it there; one inside installs it.
TEST_F(UpdateE2E, StagedRolloutReachesOnlyInstallationsInsideIt) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey, {"--rollout", "20"}));
  const fs::path data = home() / ".local/share/com.quenlo.desktop";
  fs::create_directories(data);
  const fs::path bucket = data / "rollout-bucket.json";

  std::ofstream(bucket) << "{\n  \"bucket\": 2000\n}";
  Process* outside = launch_installed();
  ASSERT_NE(outside, nullptr);
  ASSERT_TRUE(wait_until([&] { return requests_by("1.2.0", kEndpointPath) == 1; }, kReportTimeout));
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(requests_by("1.2.0", package_path()), 0);
  EXPECT_TRUE(display().find_windows("^Update ready$").empty());
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_installed_bytes);
  EXPECT_EQ(read_text(bucket), "{\n  \"bucket\": 2000\n}") << "the kept bucket was redrawn";
  outside->terminate();

  std::ofstream(bucket) << "{\n  \"bucket\": 1999\n}";
  Process* inside = launch_installed();
  ASSERT_NE(inside, nullptr);
  ASSERT_FALSE(read_prompt().empty());
  EXPECT_EQ(requests_by("1.2.0", package_path()), 1);
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_next_bytes);
}

// A next version that cannot start: after "Restart" the old version comes back by itself,
// from the bundle path, byte for byte, and its next check does not download the rejected
// release again. The first case goes on: a working later release installs as usual, and
// once it has proved healthy the kept old bundle is gone.
TEST_F(UpdateE2E, ReleaseThatCannotStartIsRolledBackAndALaterOneInstalls) {
  struct Case {
    const char* name;
    const char* built;  // the broken bundle the build assembled
    bool then_fixed;
  };
  constexpr Case kCases[] = {
      {"exits at once", "broken-exits-bundle", true},
      {"needs a library the bundle lacks", "broken-missing-library-bundle", false},
      {"is a cut-off ELF file", "broken-corrupt-bundle", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    stop_programs_under(m_root);
    const auto installed = snapshot(bundle());
    std::error_code ec;
    fs::remove(rejected_file(), ec);
    demo().clear_requests();
    ASSERT_EQ(read_text(bundle() / "quenlo"), m_installed_bytes);
    const std::string broken = publish_built(c.built, kNextVersion, kDevKey);
    ASSERT_NE(broken, m_installed_bytes);
    const std::string package = package_path();

    Process* app = launch_on_probation();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(display().wait_for_window());
    // This program's own report first, so that the one looked for below is the next
    // program's and not this one's arriving late.
    ASSERT_TRUE(demo().report("loaded"));
    demo().clear_report("loaded");
    ASSERT_NO_FATAL_FAILURE(restart_from(app, kNextVersion));
    const auto restarted = std::chrono::steady_clock::now();

    // The old version runs again, from the bundle path, and the bundle is the old one.
    const pid_t again = wait_for_single_program();
    ASSERT_GT(again, 0);
    const auto waited = std::chrono::steady_clock::now() - restarted;
    std::printf("  %s: one program again after %.1f s\n", c.name,
                std::chrono::duration<double>(waited).count());
    m_relaunched.push_back(again);
    auto now = snapshot(bundle());
    now.erase(".");  // the folder's own times change with the renames
    auto before = installed;
    before.erase(".");
    EXPECT_EQ(changed(before, now), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(kept())) << "the rejected release was left beside the bundle";
    EXPECT_NE(read_text(rejected_file()).find(kNextVersion), std::string::npos);
    EXPECT_TRUE(display().wait_for_window());
    EXPECT_TRUE(demo().report("loaded")) << "the old program did not show the service";
    // Its first check finds the rejected release and leaves it alone.
    EXPECT_TRUE(
        wait_until([&] { return requests_by("1.2.0", kEndpointPath) == 2; }, kReportTimeout))
        << "the rolled-back program did not check for updates";
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(requests_by("1.2.0", package), 1) << "the rejected release was downloaded again";
    EXPECT_TRUE(display().find_windows("^Update ready$").empty());
    EXPECT_TRUE(process_alive(again));
    if (!c.then_fixed) continue;

    // A working later release: published, found by the next start, installed, healthy.
    const std::string fixed = publish_built("quenlo-fixed-version-bundle", kFixedVersion, kDevKey);
    stop_programs_under(m_root);
    Process* second = launch_on_probation();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(display().wait_for_window());
    ASSERT_NO_FATAL_FAILURE(restart_from(second, kFixedVersion));
    const pid_t fixed_pid = wait_for_single_program();
    ASSERT_GT(fixed_pid, 0);
    m_relaunched.push_back(fixed_pid);
    EXPECT_EQ(read_text(bundle() / "quenlo"), fixed);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(kept()); }, kReportTimeout))
        << "the kept old bundle is still there after the new version proved healthy";
    EXPECT_TRUE(process_alive(fixed_pid));
    // Back to the installed version for the next case.
    stop_programs_under(m_root);
    fs::remove_all(bundle());
    ASSERT_NO_FATAL_FAILURE(install_release());
  }
}

// Replacing the signing key: 1.3.0, signed with the current key, trusts the new key; 1.4.0
// signed with the new key installs over it, and 1.4.0 signed with the old key does not.
TEST_F(UpdateE2E, SigningKeyRotation) {
  const fs::path new_key = fs::path(QUENLO_SOURCE_DIR) / "tools/dev-keys/quenlo-rotated.key";
  const std::string rotating =
      publish_built("quenlo-rotating-version-bundle", kNextVersion, kDevKey);
  Process* app = launch_on_probation();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_NO_FATAL_FAILURE(restart_from(app, kNextVersion));
  ASSERT_GT(wait_for_single_program(), 0);
  EXPECT_EQ(read_text(bundle() / "quenlo"), rotating);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(kept()); }, kReportTimeout));

  // 1.4.0 signed with the old key: downloaded, refused, nothing changes.
  stop_programs_under(m_root);
  publish_built("quenlo-after-rotation-version-bundle", kAfterRotationVersion, kDevKey);
  const std::string package = package_path();
  const auto before = snapshot(m_root / "apps");
  Process* refusing = launch_on_probation();
  ASSERT_NE(refusing, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(wait_until([&] { return requests_by(kNextVersion, package) == 1; }, kPromptTimeout))
      << "the package was not downloaded";
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_TRUE(display().find_windows("^Update ready$").empty()) << "a prompt appeared";
  EXPECT_EQ(changed(before, snapshot(m_root / "apps")), std::vector<std::string>{});
  EXPECT_TRUE(refusing->running());

  // 1.4.0 signed with the new key installs.
  stop_programs_under(m_root);
  const std::string after =
      publish_built("quenlo-after-rotation-version-bundle", kAfterRotationVersion, new_key);
  Process* accepting = launch_on_probation();
  ASSERT_NE(accepting, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  std::string prompt = read_prompt(kAfterRotationVersion);
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(read_text(bundle() / "quenlo"), after);
}

// The administrator's prompt does not freeze the window. The bundle's folder belongs to
// another user, and the program runs as root without any capability, so it may not write
// there: the update goes down the privileged path, where a stand-in for pkexec (first in
// PATH) records what it was asked to run and then waits, as a password prompt waits for
// the user. Meanwhile the page, a frame probe, must keep drawing frames and answering: the
// prompt runs off the main thread. Dismissed, it leaves the old program installed and
// running.
class AdminPromptE2E : public UpdateE2E {
 protected:
  AdminPromptE2E() { m_setup.demo.start_page = "test/update_bench.html"; }

  // The probe's answer: frames drawn so far (-1 when no answer came).
  int frames_drawn() {
    auto before = demo().peek("raf");
    const int count = before ? before->count : 0;
    if (!demo().control("POST", "/report/probe-ask")) return -1;
    const nlohmann::json answer = demo().report_json("raf", 10s, count);
    return answer.is_object() ? answer.value("frames", -1) : -1;
  }
};

TEST_F(AdminPromptE2E, WindowKeepsDrawingWhileTheAdministratorPromptWaits) {
  publish(kDevKey);
  ASSERT_EQ(::chown((m_root / "apps").c_str(), 65534, 65534), 0);
  const fs::path bin = m_root / "bin";
  const fs::path asked = m_root / "prompt-asked";
  const fs::path input = m_root / "prompt-input";
  const fs::path waiting = m_root / "prompt-waiting";
  const fs::path dismissed = m_root / "prompt-dismissed";
  fs::create_directories(bin);
  std::ofstream(bin / "pkexec") << "#!/bin/sh\n"
                                << "printf '%s\\n' \"$@\" > '" << asked.string() << "'\n"
                                << "[ -f /dev/stdin ] && echo file > '" << input.string() << "'\n"
                                << "touch '" << waiting.string() << "'\n"
                                << "while [ ! -e '" << dismissed.string()
                                << "' ]; do sleep 0.1; done\n"
                                << "exit 126\n";
  fs::permissions(bin / "pkexec", fs::perms::owner_all);

  LaunchOptions options;
  options.program = "/usr/bin/setpriv";
  options.args = {"--inh-caps=-all", "--bounding-set=-all", "--", (bundle() / "quenlo").string()};
  const char* path = std::getenv("PATH");
  options.env_set = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  Process* app = launch(options);
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(wait_until([&] { return fs::exists(waiting); }, kPromptTimeout))
      << "the administrator was never asked\n"
      << app->stderr_text();

  // The prompt waits (the update check may have reached it before the page loaded); the
  // page loads, keeps drawing and answers.
  ASSERT_TRUE(demo().report("probe-ready")) << "the page did not load while the prompt was open";
  const int then = frames_drawn();
  ASSERT_GE(then, 0) << "the page did not answer while the prompt was open";
  int now = then;
  EXPECT_TRUE(wait_until(
      [&] {
        now = frames_drawn();
        return now >= then + 30;
      },
      20s, 200ms))
      << "frames stopped while the prompt was open: " << then << " then, " << now << " now";
  EXPECT_FALSE(fs::exists(dismissed));

  // What the prompt was asked to approve: the installed program itself, with the
  // installer's flag and the version, and the package as a file on its standard input.
  const std::string request = read_text(asked);
  EXPECT_EQ(
      request.rfind(
          (bundle() / "quenlo").string() + "\n--quenlo-install-update\n" + kNextVersion + "\n", 0),
      0u)
      << request;
  EXPECT_EQ(read_text(input), "file\n");

  // Dismissed: the old program stays installed and running, and nothing is offered.
  std::ofstream(dismissed) << "";
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_TRUE(display().find_windows("^Update ready$").empty());
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_installed_bytes);
  EXPECT_TRUE(app->running()) << app->stderr_text();
}

// The update follows the desktop's proxy settings, as the page does: GNOME's automatic
// proxy, a PAC file run by glib-networking's PAC runner, sends the update's requests (and
// only those) through tinyproxy, and the release is found, downloaded and installed.
TEST_F(UpdateE2E, TheUpdateGoesThroughTheDesktopsPacFile) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  const fs::path logs = artifacts_dir();
  int port = -1;
  {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port = ntohs(a.sin_port);
    ::close(s);
  }
  ASSERT_GT(port, 0);
  std::ofstream(logs / "tinyproxy.conf")
      << "Port " << port
      << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n";
  SpawnOptions spawn;
  spawn.argv = {"tinyproxy", "-d", "-c", (logs / "tinyproxy.conf").string()};
  spawn.stdout_path = logs / "tinyproxy.out";
  spawn.stderr_path = logs / "tinyproxy.err";
  auto proxy = Process::spawn(spawn);
  ASSERT_TRUE(proxy) << proxy.error();
  const auto proxy_log = [&] {
    return read_text(logs / "tinyproxy.out") + read_text(logs / "tinyproxy.err");
  };
  ASSERT_TRUE(wait_until(
      [&] { return proxy_log().find("Accepting connections") != std::string::npos; }, 20s, 20ms))
      << proxy_log();

  // The manifest and the package through the proxy, everything else (the page) direct.
  const fs::path pac = m_root / "proxy.pac";
  std::ofstream(pac)
      << "function FindProxyForURL(url, host) {\n"
      << "  if (url.indexOf(\"latest.json\") >= 0 || url.indexOf(\"/releases/\") >= 0)\n"
      << "    return \"PROXY 127.0.0.1:" << port << "\";\n"
      << "  return \"DIRECT\";\n}\n";
  const fs::path keyfile = home() / ".config" / "glib-2.0" / "settings" / "keyfile";
  fs::create_directories(keyfile.parent_path());
  std::ofstream(keyfile) << "[system/proxy]\nmode='auto'\nautoconfig-url='file://" << pac.string()
                         << "'\nignore-hosts=@as []\n";

  LaunchOptions options;
  options.program = bundle() / "quenlo";
  options.env_set = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CURRENT_DESKTOP", "GNOME"}};
  options.env_unset = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                       "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
  Process* app = launch(options);
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(demo().report("loaded"));
  ASSERT_FALSE(read_prompt().empty());
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_next_bytes);
  EXPECT_EQ(requests_by("1.2.0", kEndpointPath), 1);

  const std::string base = demo().base_url();
  EXPECT_NE(proxy_log().find("CONNECT " + base.substr(base.find("://") + 3)), std::string::npos)
      << proxy_log();
  proxy->terminate();
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// The signed release list, with the build's requirement switched on for the program under
// test (QUENLO_REQUIRE_SIGNED_LIST=1, as a release build always has it).
class SignedListE2E : public UpdateE2E {
 protected:
  fs::path list_state_file() const {
    return home() / ".local/share/com.quenlo.desktop/release-list.json";
  }
  nlohmann::json list_state() const {
    std::error_code ec;
    if (!fs::exists(list_state_file(), ec)) return nlohmann::json::object();
    auto json = nlohmann::json::parse(read_text(list_state_file()), nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
  }
  // Waits until a run has recorded `failure` ("" for a good list) as what it met.
  bool wait_for_recorded(const std::string& failure) {
    return wait_until(
        [&] {
          const auto state = list_state();
          return state.contains("last_failure") && state["last_failure"] == failure;
        },
        kPromptTimeout, 200ms);
  }
  // `clock`: the time the program judges the list by, in Unix seconds (0: the real one).
  Process* launch_signed(int64_t clock = 0) {
    LaunchOptions options;
    options.program = bundle() / "quenlo";
    options.env_set = {{"QUENLO_REQUIRE_SIGNED_LIST", "1"},
                       {"QUENLO_PROBATION_MS", std::to_string(kTestProbation.count())}};
    if (clock != 0) options.env_set.push_back({"QUENLO_LIST_CLOCK", std::to_string(clock)});
    return launch(options);
  }
  void write_list_state(const nlohmann::json& state) {
    fs::create_directories(list_state_file().parent_path());
    std::ofstream(list_state_file()) << state.dump();
    fs::permissions(list_state_file(), fs::perms::owner_read | fs::perms::owner_write);
  }
};

struct ListFault {
  const char* name;
  const char* fault;    // the demo service's fault
  const char* failure;  // what the program records
  const char* about;    // what About says at the next launch, if anything
};

class SignedListFaultE2E : public SignedListE2E, public ::testing::WithParamInterface<ListFault> {
 protected:
  SignedListFaultE2E() { m_setup.demo.extra_args = {"--fault", GetParam().fault}; }
};

constexpr ListFault kListFaults[] = {
    {"Unsigned", "unsigned-list", "list-unsigned", nullptr},
    {"NoContent", "manifest-status=204", "list-unsigned", nullptr},
    {"Stale", "stale-list", "list-expired", nullptr},
    {"Replayed", "replayed-list", "list-replayed", nullptr},
    {"FutureDated", "future-list", "clock-wrong",
     "Updates cannot be confirmed: this computer's clock seems to be wrong"},
};
INSTANTIATE_TEST_SUITE_P(, SignedListFaultE2E, ::testing::ValuesIn(kListFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Each fault of the kit: nothing is downloaded or installed, the run records the fault's
// own kind, and the highest sequence accepted before stays. Once the service serves well
// again, the good list installs the release as before.
TEST_P(SignedListFaultE2E, NothingInstallsTheKindIsItsOwnAndTheSequenceStays) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  const auto published = nlohmann::json::parse(read_text(m_root / "releases" / "latest.json"));
  ASSERT_EQ(published["sequence"], 1);
  write_list_state({{"sequence", 1}});
  const auto before = listing(m_root / "apps");

  Process* app = launch_signed();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(wait_for_recorded(GetParam().failure)) << "the run recorded " << list_state().dump();
  EXPECT_EQ(list_state()["sequence"], 1);
  EXPECT_EQ(requests_by("1.2.0", package_path()), 0) << "the package was downloaded";
  EXPECT_TRUE(display().find_windows("^Update ready$").empty()) << "a prompt appeared";
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_installed_bytes);
  EXPECT_EQ(listing(m_root / "apps"), before);
  EXPECT_TRUE(app->running()) << app->stderr_text();
  app->terminate();
  if (GetParam().about != nullptr) {
    // The user is told about the clock, not about a frozen server.
    Process* told = launch_signed();
    ASSERT_NE(told, nullptr);
    ASSERT_TRUE(display().wait_for_window());
    ASSERT_NO_FATAL_FAILURE(expect_about_says(GetParam().about));
    told->terminate();
  }

  auto cleared = demo().control("DELETE", "/faults");
  ASSERT_TRUE(cleared && cleared->status == 204);
  Process* again = launch_signed();
  ASSERT_NE(again, nullptr);
  ASSERT_FALSE(read_prompt().empty());
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_next_bytes);
  EXPECT_EQ(list_state()["sequence"], 1);
  EXPECT_EQ(list_state()["last_failure"], "");
}

// A server that answers 204 for ever: the user sees nothing until no list was confirmed
// for longer than 14 days; then About says since when.
class FrozenListE2E : public SignedListE2E {
 protected:
  FrozenListE2E() { m_setup.demo.extra_args = {"--fault", "manifest-status=204"}; }
};

TEST_F(FrozenListE2E, AboutSaysUpdatesHaveNotBeenConfirmedAfterTheLimit) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  // 2027-01-05T12:00:00Z, then the same moment 14 days and 15 days later.
  constexpr int64_t kFirst = 1'799'150'400;
  constexpr int64_t kDay = 86'400;
  Process* app = launch_signed(kFirst);
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(wait_for_recorded("list-unsigned")) << list_state().dump();
  EXPECT_EQ(list_state()["first_check"], kFirst);
  app->terminate();

  struct Case {
    int64_t clock;
    bool frozen;
  };
  for (const Case c : {Case{kFirst + 14 * kDay, false}, Case{kFirst + 15 * kDay, true}}) {
    SCOPED_TRACE(c.clock);
    Process* later = launch_signed(c.clock);
    ASSERT_NE(later, nullptr);
    ASSERT_TRUE(display().wait_for_window());
    auto about = open_about_by_action();
    ASSERT_TRUE(about) << about.error();
    const std::string line = "Updates have not been confirmed since 2027-01-05";
    const std::string text = read_window_text(*about, c.frozen ? line : "1.2.0");
    EXPECT_EQ(text.find(normalized_text(line)) != std::string::npos, c.frozen) << text;
    EXPECT_NE(text.find("1.2.0"), std::string::npos) << text;
    later->terminate();
  }
}

// The list is signed with the release key, so replacing the key works for it as for the
// packages: the rotation release's list is signed with the old key, and a program that has
// rotated refuses a list signed with the old key before it downloads anything.
TEST_F(SignedListE2E, SigningKeyRotationAppliesToTheList) {
  const fs::path new_key = fs::path(QUENLO_SOURCE_DIR) / "tools/dev-keys/quenlo-rotated.key";
  const std::string rotating =
      publish_built("quenlo-rotating-version-bundle", kNextVersion, kDevKey);
  Process* app = launch_signed();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_NO_FATAL_FAILURE(restart_from(app, kNextVersion));
  ASSERT_GT(wait_for_single_program(), 0);
  EXPECT_EQ(read_text(bundle() / "quenlo"), rotating);
  stop_programs_under(m_root);

  publish_built("quenlo-after-rotation-version-bundle", kAfterRotationVersion, kDevKey);
  const std::string package = package_path();
  Process* refusing = launch_signed();
  ASSERT_NE(refusing, nullptr);
  ASSERT_TRUE(wait_for_recorded("key-mismatch")) << list_state().dump();
  EXPECT_EQ(requests_by(kNextVersion, package), 0) << "the package was downloaded";
  EXPECT_EQ(read_text(bundle() / "quenlo"), rotating);
  stop_programs_under(m_root);

  const std::string after =
      publish_built("quenlo-after-rotation-version-bundle", kAfterRotationVersion, new_key);
  Process* accepting = launch_signed();
  ASSERT_NE(accepting, nullptr);
  ASSERT_FALSE(read_prompt(kAfterRotationVersion).empty());
  EXPECT_EQ(read_text(bundle() / "quenlo"), after);
  EXPECT_EQ(list_state()["last_failure"], "");
}

// A build whose setting is off keeps working with a server that does not sign: a list
// without a signature, "expires" or "sequence" is taken as before.
TEST_F(UpdateE2E, UnsignedListStillInstallsWhenTheBuildDoesNotRequireASignature) {
  ASSERT_NO_FATAL_FAILURE(publish(kDevKey));
  fs::remove(m_root / "releases" / "latest.json.minisig");
  auto list = nlohmann::json::parse(read_text(m_root / "releases" / "latest.json"));
  list.erase("expires");
  list.erase("sequence");
  std::ofstream(m_root / "releases" / "latest.json") << list.dump(2);

  Process* app = launch_installed();
  ASSERT_NE(app, nullptr);
  ASSERT_FALSE(read_prompt().empty());
  EXPECT_EQ(read_text(bundle() / "quenlo"), m_next_bytes);
  EXPECT_EQ(demo().count_requests("GET", "/mac/latest.json.minisig"), 0);
}

}  // namespace
}  // namespace quenlo::e2e
