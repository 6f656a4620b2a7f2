// The page's process inside the engine's sandbox, read from /proc as an attacker who owns
// that process would find it: a PID namespace below the program's, a seccomp filter, no
// way to gain privileges, a mount namespace of its own in which the user's home folder
// is not there. And where the sandbox cannot start (bubblewrap refused by the system,
// missing, or turned off by the engine's variable) the program still shows its page and
// About says, in one line, that the page runs without it and why.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

// What /proc says of one process.
struct Confinement {
  pid_t pid = 0;
  int pid_levels = 0;  // entries of NSpid: 1 in the first PID namespace
  int seccomp = -1;    // 0 none, 1 strict, 2 filter
  int no_new_privs = -1;
  std::string mount_namespace;
  std::string network_namespace;
};

Confinement confinement_of(pid_t pid) {
  Confinement c;
  c.pid = pid;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream status(read_text(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "NSpid:") {
      for (std::string level; fields >> level;) ++c.pid_levels;
    } else if (name == "Seccomp:") {
      fields >> c.seccomp;
    } else if (name == "NoNewPrivs:") {
      fields >> c.no_new_privs;
    }
  }
  std::error_code ec;
  c.mount_namespace = fs::read_symlink(dir + "/ns/mnt", ec).string();
  c.network_namespace = fs::read_symlink(dir + "/ns/net", ec).string();
  return c;
}

// The engine's web processes among the program's descendants (the kernel cuts the name
// to 15 bytes).
std::vector<pid_t> web_processes(const Process& app) {
  std::vector<pid_t> found;
  for (pid_t pid : app.tree()) {
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (name.rfind("WebKitWebProces", 0) == 0) found.push_back(pid);
  }
  return found;
}

class SandboxTest : public E2ETest {
 protected:
  SandboxTest() { m_setup.display.accessibility = true; }  // About is read from it

  // A file only the user's own programs should read, in the home folder the program sees.
  fs::path plant_secret() {
    const fs::path secret = home() / "secret.txt";
    std::ofstream(secret) << "the user's own";
    return secret;
  }

  // What About says, read once it holds `expected` (or after the harness's wait).
  std::string about_text(const std::string& expected) {
    auto about = open_about_by_action();
    EXPECT_TRUE(about) << (about ? "" : about.error());
    return about ? read_window_text(*about, expected) : "";
  }

  // The program on its start page; its web processes (at least one) once it has loaded.
  // m_app is the program.
  std::vector<pid_t> launch_app(const LaunchOptions& options = {}) {
    m_app = nullptr;
    std::vector<pid_t> pids;
    EXPECT_TRUE(demo().clear_report("loaded"));
    Process* app = launch(options);
    if (app == nullptr) return pids;
    m_app = app;
    auto window = display().wait_for_window("^Quenlo$");
    EXPECT_TRUE(window) << (window ? "" : window.error()) << "\n" << app->stderr_text();
    if (!window) return pids;
    EXPECT_TRUE(demo().report("loaded")) << "the start page did not load\n" << app->stderr_text();
    pids = web_processes(*app);
    EXPECT_FALSE(pids.empty()) << "no web process below the program";
    return pids;
  }

  Process* m_app = nullptr;
};

// What of the home folder the engine binds into its sandbox for this program: the web
// view's media keys, GSettings' keyfile folder (where GTK finds its settings on Wayland
// without a settings service), and the user's whole cache folder (WebKitGTK 2.50 gives
// its web process all of $XDG_CACHE_HOME, read and write, beside GStreamer's helpers).
constexpr const char* kEngineGives[] = {
    ".local/share/com.quenlo.desktop/webview/mediakeys",
    ".config/glib-2.0/settings",
    ".cache",
};

constexpr char kWithout[] = "The page runs without the engine's sandbox";

// Everything an exploit in the page's process would start from: each web process of the
// program sits one PID namespace below it, under a seccomp filter, unable to gain
// privileges, with a mount and network namespace of its own; the home folder the program
// sees is not in its file system (while the system's libraries are, so the look is real);
// and About does not say the page runs without the sandbox, even when the tests' own
// environment holds the engine's switch. On X11 and on Wayland, where
// the page's process reaches the display through a socket given to it.
class SandboxOnBoth : public BothBackends<SandboxTest> {};
INSTANTIATE_TEST_SUITE_P(, SandboxOnBoth, kBothBackends, backend_test_name);

TEST_P(SandboxOnBoth, TheWebProcessIsConfinedAndCannotSeeTheHomeFolder) {
  const fs::path secret = plant_secret();
  // And one of the program's own beside the engine's in the data folder (a name the
  // program leaves alone).
  const fs::path data = home() / ".local/share/com.quenlo.desktop";
  const std::vector<fs::path> planted = {secret, data / "planted.json"};
  for (const fs::path& own : planted) {
    fs::create_directories(own.parent_path());
    std::ofstream(own) << "{}";
  }
  // The engine's switch in the environment the tests run in (a developer's shell may
  // have it) does not reach the program: the harness keeps the sandbox on.
  ASSERT_EQ(setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1), 0);
  const std::vector<pid_t> web = launch_app();
  unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  ASSERT_FALSE(web.empty());
  const Confinement program = confinement_of(m_app->pid());
  ASSERT_GE(program.pid_levels, 1);
  for (pid_t pid : web) {
    SCOPED_TRACE("web process " + std::to_string(pid));
    const Confinement page = confinement_of(pid);
    EXPECT_EQ(page.pid_levels, program.pid_levels + 1);
    EXPECT_EQ(page.seccomp, 2);
    EXPECT_EQ(page.no_new_privs, 1);
    EXPECT_FALSE(page.mount_namespace.empty());
    EXPECT_NE(page.mount_namespace, program.mount_namespace);
    EXPECT_NE(page.network_namespace, program.network_namespace);
    const fs::path root = "/proc/" + std::to_string(pid) + "/root";
    std::error_code ec;
    EXPECT_TRUE(fs::exists(root / "usr/lib", ec)) << "the process's root cannot be looked at";
    // What of the home folder the process sees at all: only what the engine gives it
    // (the web view's own data and cache folders, the graphics driver's shader cache),
    // and none of the program's other files.
    const fs::path seen_home = root / home().relative_path();
    for (auto it = fs::recursive_directory_iterator(seen_home, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string seen = it->path().lexically_relative(seen_home).string();
      const bool allowed =
          std::any_of(std::begin(kEngineGives), std::end(kEngineGives), [&](const char* given) {
            const std::string g = given;
            // The folders on the way to what is given, or what is given and inside it.
            return (g.rfind(seen + "/", 0) == 0) || seen == g || seen.rfind(g + "/", 0) == 0;
          });
      EXPECT_TRUE(allowed) << "the page's process sees ~/" << seen;
    }
    EXPECT_FALSE(ec) << ec.message();
    for (const fs::path& own : planted) {
      EXPECT_TRUE(fs::exists(own, ec)) << own;
      EXPECT_FALSE(fs::exists(root / own.relative_path(), ec)) << "the page's process sees " << own;
    }
  }
  const std::string text = about_text("Rendering");
  EXPECT_NE(text.find("Rendering"), std::string::npos) << text;
  EXPECT_EQ(text.find(normalized_text(kWithout)), std::string::npos) << text;
}

// Where the sandbox cannot start, the program does not abort or lose its page: the page
// loads in a plain web process, and About names the reason in one line. The system's
// refusal is played by a stand-in at the engine's bubblewrap path, bound there in a mount
// namespace of the program's own, failing as bubblewrap fails in a container without
// user namespaces; a bubblewrap that cannot be run is a plain file there.
TEST_F(SandboxTest, WhereTheSandboxCannotStartThePageStillLoadsAndAboutSaysWhy) {
  const fs::path place = home().parent_path();
  const fs::path refusing = place / "refusing-bwrap";
  std::ofstream(refusing) << "#!/bin/sh\n"
                             "echo 'bwrap: No permissions to creating new namespace, likely "
                             "because the kernel does not allow non-privileged user "
                             "namespaces.' >&2\n"
                             "exit 1\n";
  fs::permissions(refusing, fs::perms(0755));
  const fs::path unrunnable = place / "unrunnable-bwrap";
  std::ofstream(unrunnable) << "not a program\n";
  fs::permissions(unrunnable, fs::perms(0644));

  struct Case {
    const char* name;
    fs::path bwrap;    // bound over /usr/bin/bwrap; empty: the real one
    Env env;           // more of the program's environment
    const char* says;  // the reason About gives (normalized before comparing)
  };
  const Case cases[] = {
      {"bubblewrap refused", refusing, {}, "bwrap: No permissions to creating new namespace"},
      {"bubblewrap not runnable", unrunnable, {}, "/usr/bin/bwrap cannot be run"},
      {"the engine's variable",
       "",
       {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}},
       "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"},
      // The engine turns its sandbox off for an empty value too.
      {"the engine's variable, empty",
       "",
       {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", ""}},
       "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"},
  };
  const fs::path program = binary_dir() / "bin" / "quenlo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;
    options.env_set = c.env;
    if (!c.bwrap.empty()) {
      options.program = "/usr/bin/unshare";
      options.args = {"--mount",
                      "--propagation",
                      "private",
                      "/bin/sh",
                      "-c",
                      "mount --bind \"$1\" /usr/bin/bwrap && exec \"$0\"",
                      program.string(),
                      c.bwrap.string()};
    }
    const std::vector<pid_t> web = launch_app(options);
    ASSERT_FALSE(web.empty());
    // The About line tells the truth: this page's process is not confined.
    EXPECT_EQ(confinement_of(web.front()).seccomp, 0);
    const std::string expected = normalized_text(std::string(kWithout) + ": " + c.says);
    const std::string text = about_text(expected);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    m_app->terminate();
    ASSERT_TRUE(display().wait_until_gone("^Quenlo$"));
  }
}

class SandboxUploadTest : public SandboxTest {
 protected:
  SandboxUploadTest() { m_setup.demo.start_page = "test/web/upload.html"; }
};

// A file the user chooses reaches the page although the page's process cannot see the
// home folder: the engine's own process hands it over. The page reads it (FileReader) and
// sends it (fetch), byte for byte, from a folder the sandbox does not contain.
TEST_F(SandboxUploadTest, AChosenFileReachesThePageFromOutsideTheSandbox) {
  const fs::path documents = home() / "Documents";
  fs::create_directories(documents);
  const fs::path attachment = documents / "invoice-2024-117.txt";
  const std::string content = "Total due: 42 euros, for Ada Lovelace.";
  std::ofstream(attachment) << content;
  const std::vector<pid_t> web = launch_app();
  ASSERT_FALSE(web.empty());
  const fs::path root = "/proc/" + std::to_string(web.front()) + "/root";
  ASSERT_EQ(confinement_of(web.front()).seccomp, 2) << "the page is not in the sandbox";
  std::error_code ec;
  ASSERT_FALSE(fs::exists(root / attachment.relative_path(), ec));

  auto window = display().wait_for_window("^Quenlo$");
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("o"));
  auto chooser = display().wait_for_window("^Select File$", kReportTimeout);
  ASSERT_TRUE(chooser) << "no file chooser: " << chooser.error();
  ASSERT_TRUE(display().activate(*chooser));
  // The chooser's location field takes a typed path.
  ASSERT_TRUE(display().key("ctrl+l"));
  ASSERT_TRUE(display().type(attachment.string()));
  // The first Return may only close the field's completion list.
  ASSERT_TRUE(display().key("Return"));
  if (!display().wait_until_gone("^Select File$", 3s)) {
    ASSERT_TRUE(display().key("Return"));
    ASSERT_TRUE(display().wait_until_gone("^Select File$", kReportTimeout));
  }

  const nlohmann::json read = demo().report_json("read");
  ASSERT_TRUE(read.is_object()) << "the page read nothing";
  EXPECT_EQ(read.value("name", ""), attachment.filename().string());
  EXPECT_EQ(read.value("text", ""), content) << read.dump();
  auto sent = demo().report("sent");
  ASSERT_TRUE(sent) << "the page sent nothing";
  EXPECT_EQ(sent->body, content);
}

}  // namespace
}  // namespace quenlo::e2e
