// The launcher is a real process here: a small script that records the arguments it was
// given, the files its standard streams point at, and the descriptors it inherited.
#include "platform/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// NUL-separated fields, the way the recording script writes them.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

// Sets or clears environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = getenv(name.c_str());
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quenlo-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    // The script records each argument NUL-terminated, then the targets of fds 0-2, then
    // every descriptor number it holds.
    write_script(
        m_dir / "record",
        "dir=$(dirname \"$0\")\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$dir/argv\"\n"
        "s0=$(readlink /proc/$$/fd/0) s1=$(readlink /proc/$$/fd/1) s2=$(readlink /proc/$$/fd/2)\n"
        "printf '%s\\n' \"$s0\" \"$s1\" \"$s2\" > \"$dir/streams\"\n"
        "ls /proc/$$/fd > \"$dir/fds\"\n");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // A loaded test machine may take its time to run a shell script; patience would turn a
  // slow recorder into an early success and the checks would race it.
  static constexpr std::chrono::milliseconds kTestPatience{60'000};

  Launcher recorder(bool dashes) const {
    return Launcher{(m_dir / "record").string(), dashes, kTestPatience};
  }

  fs::path m_dir;
};

TEST_F(LauncherTest, PassesTheUrlAsOneUntouchedArgumentWithoutAShell) {
  struct Case {
    const char* name;
    std::string url;
  };
  // `$dir` in several of these would name the test folder if a shell expanded them, and
  // the commands would create "pwned" in it.
  const Case cases[] = {
      {"spaces", "https://example.com/a b  c?q=x y"},
      {"quotes", "https://example.com/'single'\"double\"`back`"},
      {"command substitution", "https://example.com/$(touch \"$dir/pwned\")"},
      {"backticks", "https://example.com/`touch $dir/pwned`"},
      {"separators", "https://example.com/;touch $dir/pwned;|touch $dir/pwned&&x>$dir/pwned"},
      {"globs and tilde", "https://example.com/*?~/[a-z]"},
      {"newline and tab", "https://example.com/line1\ntouch $dir/pwned\tz"},
      {"variables", "mailto:$USER@$HOME"},
      {"non-ASCII", "https://example.com/\xc3\xa9\xe2\x82\xac"},
      {"percent forms", "https://example.com/%s%n%0a%00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_dir / "argv");
    ASSERT_TRUE(open_with(recorder(false), c.url).has_value());
    EXPECT_EQ(split_nul(read_file(m_dir / "argv")), std::vector<std::string>{c.url});
    EXPECT_FALSE(fs::exists(m_dir / "pwned"));
  }
}

TEST_F(LauncherTest, LeadingDashFollowsTheLauncherOptionEnd) {
  // A launcher that takes "--" gets it before the URL; one that does not (xdg-open) is
  // never started with an argument it would read as an option.
  ASSERT_TRUE(open_with(recorder(true), "-a Safari https://x").has_value());
  EXPECT_EQ(split_nul(read_file(m_dir / "argv")),
            (std::vector<std::string>{"--", "-a Safari https://x"}));

  fs::remove(m_dir / "argv");
  auto refused = open_with(recorder(false), "--help");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find(recorder(false).program), std::string::npos);
  EXPECT_FALSE(fs::exists(m_dir / "argv"));
}

TEST_F(LauncherTest, RefusesAUrlArgvCannotCarry) {
  auto refused =
      open_with(recorder(true), std::string_view("https://a.example/\0https://b.example/", 37));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(m_dir / "argv"));
}

TEST_F(LauncherTest, StreamsAreTheNullDeviceAndNoDescriptorLeaks) {
  // A descriptor without close-on-exec, as a library might leave one behind, at a
  // number the shell would not pick for its own use.
  constexpr int kLeaked = 47;
  int opened = open("/dev/zero", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(dup2(opened, kLeaked), kLeaked);
  close(opened);
  auto done = open_with(recorder(false), "https://example.com/");
  close(kLeaked);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(read_file(m_dir / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
  std::istringstream fds(read_file(m_dir / "fds"));
  std::vector<int> numbers;
  for (int n = 0; fds >> n;) numbers.push_back(n);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), kLeaked), 0)
      << "the launcher inherited our descriptor";
}

TEST_F(LauncherTest, FailuresNameTheLauncherAndItsStatus) {
  write_script(m_dir / "fails", "exit 3\n");
  write_script(m_dir / "killed", "kill -9 $$\n");
  write_script(m_dir / "noisy", "echo out; echo err >&2; cat\n");  // would hang on a live stdin
  struct Case {
    const char* name;
    std::string program;
    bool ok;
    std::string expected;  // part of the error message
  };
  const std::string dir = m_dir.string();
  const Case cases[] = {
      {"non-zero status", dir + "/fails", false, dir + "/fails exited with status 3"},
      {"signal", dir + "/killed", false, dir + "/killed was ended by signal 9"},
      {"missing", dir + "/absent", false, "cannot start " + dir + "/absent: No such file"},
      {"not executable", "/etc/hostname", false, "cannot start /etc/hostname"},
      {"talks and reads stdin", dir + "/noisy", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = open_with(Launcher{c.program, false, kTestPatience}, "https://example.com/");
    ASSERT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(result.error().message.find(c.expected), std::string::npos)
          << result.error().message;
    }
  }
}

TEST_F(LauncherTest, ALauncherThatStaysIsLeftRunningAndReapedWhenItEnds) {
  // Like xdg-open running a browser that was not yet running: it ends when the browser
  // quits. The call returns once its patience is over; the launcher goes on, and leaves
  // no zombie behind when it ends.
  const std::string dir = m_dir.string();
  write_script(m_dir / "stays", "echo $$ > '" + dir + "/pid'\nsleep 3\ntouch '" + dir + "/done'\n");
  auto result = open_with(Launcher{dir + "/stays", false, std::chrono::milliseconds(100)},
                          "https://example.com/");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(fs::exists(m_dir / "done")) << "the call waited for the launcher to end";

  ASSERT_TRUE(wait_for_file(m_dir / "pid"));
  const std::string proc = "/proc/" + std::to_string(std::stoi(read_file(m_dir / "pid")));
  // Once the script has ended, its /proc entry goes away only when someone reaps it.
  bool reaped = false;
  for (int i = 0; i < 400 && !reaped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reaped = fs::exists(m_dir / "done") && !fs::exists(proc);
  }
  EXPECT_TRUE(reaped) << "the launcher was never reaped";
}

// The system launcher reaching a real default-handler registration: a .desktop file for
// the web, mail and telephone schemes in a private XDG data folder, chosen by a
// mimeapps.list in a private XDG config folder. With no desktop environment named,
// xdg-open looks the handler up in those files.
TEST_F(LauncherTest, SystemLauncherReachesTheRegisteredDefaultHandler) {
  ASSERT_TRUE(fs::exists(system_launcher().program)) << "xdg-utils is not installed";
  fs::create_directories(m_dir / "data/applications");
  fs::create_directories(m_dir / "config");
  write_script(m_dir / "handler", "printf '%s\\0' \"$@\" >> \"" + m_dir.string() + "/handled\"\n");
  std::ofstream(m_dir / "data/applications/quenlo-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (m_dir / "handler").string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n";
  std::ofstream(m_dir / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=quenlo-test-handler.desktop\n"
         "x-scheme-handler/mailto=quenlo-test-handler.desktop\n"
         "x-scheme-handler/tel=quenlo-test-handler.desktop\n";

  // xdg-open only consults the registration when it believes a display is present; no
  // connection is made to it. The bus address keeps dbus-send from auto-launching a bus.
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (m_dir / "data").string());
  env.set("XDG_CONFIG_HOME", (m_dir / "config").string());
  env.set("XDG_DATA_DIRS", (m_dir / "none").string());
  env.set("XDG_CONFIG_DIRS", (m_dir / "none").string());
  env.set("DISPLAY", ":9999");
  env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  for (const char* name :
       {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
        "MATE_DESKTOP_SESSION_ID", "DESKTOP_SESSION", "BROWSER", "WAYLAND_DISPLAY"}) {
    env.unset(name);
  }

  const std::vector<std::string> urls = {"https://other.example/a?b=c d",
                                         "mailto:someone@example.com", "tel:+1-555-0100"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto result = open_external(url);
    EXPECT_TRUE(result.has_value()) << result.error().message;
  }
  // A slow xdg-open may still be running when its patience ends: wait for the handler,
  // and do not rely on the order of overlapping launches.
  std::vector<std::string> handled;
  for (int i = 0; i < 400 && handled.size() < urls.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handled = split_nul(read_file(m_dir / "handled"));
  }
  std::vector<std::string> expected = urls;
  std::sort(handled.begin(), handled.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handled, expected);
}

}  // namespace
}  // namespace quenlo::platform
