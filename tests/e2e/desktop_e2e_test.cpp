// The program on a Linux desktop, end to end: keys reach the page before the menu, the
// menu and Quit stay reachable (F10, a right click on the window buttons, the desktop
// entry's Quit action), F11 toggles full screen, and the user's data is private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

// How long the tests watch for something that must not happen (a hide, an exit).
constexpr Ms kQuiet = 2500ms;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Letters, digits and the punctuation of version numbers, every other run of characters
// one space: what OCR reads, made comparable.
std::string normalized(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '?') {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

class DesktopTest : public E2ETest {
 protected:
  DesktopTest() { m_setup.demo.start_page = "test/desktop.html"; }

  // Launches the program and waits for the page; the window id.
  std::string start() {
    const int loads = demo().peek("loaded") ? demo().peek("loaded")->count : 0;
    m_app = launch();
    if (m_app == nullptr) return "";
    auto window = display().wait_for_window();
    EXPECT_TRUE(window) << (window ? "" : window.error()) << m_app->stderr_text();
    if (!window) return "";
    m_loaded = demo().report_json("loaded", kReportTimeout, loads);
    EXPECT_TRUE(m_loaded.is_object()) << "the page did not load";
    if (!m_loaded.is_object()) return "";
    EXPECT_TRUE(display().activate(*window));
    return *window;
  }

  // Presses `keys` and waits for the page's report `key` that follows it; null when none
  // came.
  nlohmann::json press_and_read(const std::string& keys, const std::string& key) {
    const int seen = demo().peek(key) ? demo().peek(key)->count : 0;
    EXPECT_TRUE(display().key(keys)) << keys;
    return demo().report_json(key, kReportTimeout, seen);
  }

  // Whether `report` is a "keys" report with at least one key in it.
  static bool has_keys(const nlohmann::json& report) {
    return report.is_object() && report.contains("keys") && report["keys"].is_array() &&
           !report["keys"].empty();
  }

  // The text OCR reads in a window, normalized, once it holds `expected` (or after 20 s).
  std::string read_window(const std::string& window, const std::string& expected) {
    const fs::path shot = artifacts_dir() / "read.png";
    const fs::path large = artifacts_dir() / "read-ocr.png";
    std::string text;
    wait_until(
        [&] {
          if (!display().screenshot(shot, window)) return false;
          auto scaled = run_command(
              {"convert", shot.string(), "-colorspace", "Gray", "-resize", "300%", large.string()});
          if (!scaled || scaled->status != 0) return false;
          // Sparse text: the About panel's lines stand apart.
          auto ocr = run_command({"tesseract", large.string(), "stdout", "--psm", "11"}, {}, 60s);
          if (!ocr || ocr->status != 0) return false;
          text = normalized(ocr->out);
          return text.find(expected) != std::string::npos;
        },
        20s, 500ms);
    return text;
  }

  // Whether the window manager shows the window full screen.
  bool full_screen(const std::string& window) {
    auto r = display().x_command({"xprop", "-id", window, "_NET_WM_STATE"});
    return r && r->out.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  }

  Process* m_app = nullptr;
  nlohmann::json m_loaded;
};

// A text area gets Ctrl-A, Ctrl-C, Ctrl-X, Ctrl-V, Ctrl-Z and Ctrl-H as keydown events,
// and its own editing and undo work. Ctrl-H, which this page leaves alone, then hides.
TEST_F(DesktopTest, ThePageGetsItsEditingKeysAndItsOwnUndoWorks) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(display().type("abc"));
  ASSERT_TRUE(wait_until(
      [&] {
        // No report yet is null: keep waiting rather than read a value from it.
        const nlohmann::json editor = demo().report_json("editor", 1s);
        return editor.is_object() && editor.value("value", "") == "abc";
      },
      kReportTimeout))
      << "typing did not reach the text area";

  struct Case {
    const char* keys;
    const char* value;  // the text area's value after the key
  };
  const Case cases[] = {
      {"ctrl+a", "abc"}, {"ctrl+c", "abc"}, {"ctrl+x", ""},
      {"ctrl+v", "abc"}, {"ctrl+z", ""},    {"ctrl+z", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    nlohmann::json editor = press_and_read(c.keys, "editor");
    ASSERT_TRUE(editor.is_object()) << "no editor report after the key";
    EXPECT_EQ(editor.value("value", "?"), c.value);
  }
  EXPECT_FALSE(display().find_windows("^Quenlo$").empty()) << "an editing key hid the window";
  nlohmann::json keys = press_and_read("ctrl+h", "keys");
  ASSERT_TRUE(has_keys(keys)) << "no keys report after Ctrl-H";
  std::vector<std::string> seen;
  for (const auto& k : keys["keys"]) seen.push_back(k.value("key", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "x", "v", "z", "z", "h"}))
      << "the page did not get every key first";
  for (const auto& k : keys["keys"]) EXPECT_FALSE(k.value("defaultPrevented", true));
  EXPECT_TRUE(display().wait_until_gone()) << "Ctrl-H, left to the menu, did not hide";
  EXPECT_TRUE(m_app->running());
}

// Keys the page leaves alone still act: Ctrl-W hides (the page saw it first), launching
// again shows the same page, Ctrl-Q quits with status 0.
TEST_F(DesktopTest, CtrlWAndCtrlQActWhenThePageLeavesThem) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  nlohmann::json keys = press_and_read("ctrl+w", "keys");
  ASSERT_TRUE(has_keys(keys)) << "no keys report after Ctrl-W";
  EXPECT_EQ(keys["keys"].back().value("key", ""), "w");
  ASSERT_TRUE(display().wait_until_gone()) << "Ctrl-W left the window on screen";
  EXPECT_FALSE(m_app->wait(1s)) << "Ctrl-W ended the program";

  Process* again = launch();
  ASSERT_NE(again, nullptr);
  auto shown = display().wait_for_window();
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(again->wait(kExitTimeout), 0);
  ASSERT_TRUE(display().activate(*shown));
  keys = press_and_read("ctrl+q", "keys");
  ASSERT_TRUE(has_keys(keys)) << "no keys report after Ctrl-Q";
  EXPECT_EQ(keys["keys"].back().value("key", ""), "q");
  EXPECT_EQ(m_app->wait(kExitTimeout), 0) << "Ctrl-Q did not quit";
  EXPECT_EQ(demo().count_requests("GET", "/"), 1) << "the page was loaded again";
}

class DesktopTakeAllTest : public DesktopTest {
 protected:
  DesktopTakeAllTest() { m_setup.demo.start_page = "test/desktop-take-all.html"; }
};

// A page may keep Ctrl-Q and Ctrl-W for itself; a stuck page cannot keep Ctrl-Q.
TEST_F(DesktopTakeAllTest, APageMayTakeCtrlQButAStuckPageCannotKeepIt) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  for (const char* keys : {"ctrl+h", "ctrl+w", "ctrl+q"}) {
    SCOPED_TRACE(keys);
    nlohmann::json seen = press_and_read(keys, "keys");
    ASSERT_TRUE(has_keys(seen)) << "no keys report";
    EXPECT_TRUE(seen["keys"].back().value("defaultPrevented", false));
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(m_app->running()) << "the program quit on a key the page took";
  EXPECT_FALSE(display().find_windows("^Quenlo$").empty())
      << "the window hid on a key the page took";

  ASSERT_TRUE(display().key("f"));
  // The page sends "frozen" with a synchronous request from the task that then loops:
  // once it is here, the page's main thread is blocked for good.
  ASSERT_TRUE(demo().report("frozen")) << "the page did not start its loop";
  ASSERT_TRUE(display().key("ctrl+q"));
  EXPECT_EQ(m_app->wait(kExitTimeout), 0) << "a stuck page kept the program from quitting";
}

TEST_F(DesktopTest, F11TogglesFullScreen) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  ASSERT_FALSE(full_screen(window));
  ASSERT_TRUE(display().key("F11"));
  EXPECT_TRUE(wait_until([&] { return full_screen(window); }, 10s)) << "F11 did not go full screen";
  ASSERT_TRUE(screenshot("full-screen"));
  ASSERT_TRUE(display().key("F11"));
  EXPECT_TRUE(wait_until([&] { return !full_screen(window); }, 10s))
      << "F11 did not leave full screen";
}

// The application menu opens with F10 and with a right click on the window buttons, with
// the menu bar's items: its first item opens About, which names the program and its
// version.
TEST_F(DesktopTest, F10AndARightClickOnTheWindowButtonsOpenTheMenuWithAbout) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  auto content = display().content_geometry(window);
  ASSERT_TRUE(content) << content.error();
  struct Case {
    const char* name;
    std::vector<std::string> open;  // xdotool arguments that open the menu
    const char* to_about;           // keys from the open menu to About
  };
  const std::string x = std::to_string(content->x + 34);  // the minimise button, at 20, 24
  const std::string y = std::to_string(content->y + 24);
  const Case cases[] = {
      {"F10", {"xdotool", "key", "--clearmodifiers", "F10"}, "Right Return"},
      {"right click", {"xdotool", "mousemove", x, y, "sleep", "0.2", "click", "3"}, "Right Return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(display().activate(window));
    auto opened = display().x_command(c.open);
    ASSERT_TRUE(opened && opened->status == 0);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(screenshot(std::string("menu-") + c.name));
    std::vector<std::string> keys = {"xdotool", "key", "--delay", "300"};
    for (std::string rest = c.to_about; !rest.empty();) {
      const auto space = rest.find(' ');
      keys.push_back(rest.substr(0, space));
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    auto moved = display().x_command(keys);
    ASSERT_TRUE(moved && moved->status == 0);
    auto about = display().wait_for_window("^About Quenlo$", 20s);
    ASSERT_TRUE(about) << about.error();
    const std::string text = read_window(*about, "1.2.0");
    EXPECT_NE(text.find("Quenlo"), std::string::npos) << text;
    EXPECT_NE(text.find("1.2.0"), std::string::npos) << text;
    // The logo: the program's icon above the name, not an empty or missing-image place.
    auto shot = screenshot(std::string("about-") + c.name, *about);
    ASSERT_TRUE(shot) << shot.error();
    int coloured = 0;
    for (int y = 0; y < shot->height / 3; ++y) {
      for (int x = 0; x < shot->width; ++x) {
        const Rgb p = shot->at(x, y);
        coloured += std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 60 ? 1 : 0;
      }
    }
    EXPECT_GT(coloured, 50) << "no logo in the About panel";
    ASSERT_TRUE(display().activate(*about));
    ASSERT_TRUE(display().key("Escape"));
    ASSERT_TRUE(display().wait_until_gone("^About Quenlo$"));
  }
  EXPECT_TRUE(m_app->running());
}

// With the window hidden nothing of the program is on screen; the desktop entry's Quit
// action (the application's "quit" action on the session bus) still ends it, status 0.
TEST_F(DesktopTest, TheQuitActionEndsAHiddenProgram) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone());
  EXPECT_FALSE(m_app->wait(1s));
  Env env = program_env();
  auto quit = run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, env);
  ASSERT_TRUE(quit) << quit.error();
  EXPECT_EQ(quit->status, 0) << quit->err;
  EXPECT_EQ(m_app->wait(kExitTimeout), 0) << "the Quit action did not end the program";
}

// The user's data folder is 0700, and the cookie database and the window-state file
// 0600, from the first start: each is private when it is first written (the window-state
// file at the first quit). A folder an earlier version left open (0755, 0644) is closed
// at the next start. The web cache lives in the user's cache folder.
TEST_F(DesktopTest, TheUsersDataIsPrivateFromTheFirstStartAndAnOpenFolderIsClosed) {
  const fs::path data = home() / ".local/share/com.quenlo.desktop";
  const fs::path cookies = data / "webview" / "cookies.sqlite";
  const fs::path state = data / ".window-state.json";
  const fs::path cache = home() / ".cache/com.quenlo.desktop";
  struct Case {
    const char* name;
    bool open_before;
  };
  const Case cases[] = {{"first start", false}, {"start on an open folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.open_before) {
      for (const fs::path& dir : {data, data / "webview"}) ::chmod(dir.c_str(), 0755);
      ::chmod(cookies.c_str(), 0644);
      ASSERT_TRUE(fs::exists(state)) << "the first quit wrote no window-state file";
      ::chmod(state.c_str(), 0644);
    } else {
      ASSERT_FALSE(fs::exists(data));
    }
    const std::string window = start();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_until([&] { return fs::exists(cookies); }, kReportTimeout));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "webview"), 0700u);
    EXPECT_EQ(mode_of(cookies), 0600u);
    EXPECT_EQ(mode_of(cache), 0700u);
    if (c.open_before) {
      EXPECT_EQ(mode_of(state), 0600u) << "the start left the window-state file open";
    }
    EXPECT_FALSE(fs::exists(data / "webview" / "cache")) << "the web cache is in the data folder";

    ASSERT_TRUE(display().key("ctrl+q"));
    ASSERT_EQ(m_app->wait(kExitTimeout), 0);
    EXPECT_EQ(mode_of(cookies), 0600u);
    // Read right after the quit that wrote it, before any later start could close it.
    ASSERT_TRUE(fs::exists(state)) << "the quit wrote no window-state file";
    EXPECT_EQ(mode_of(state), 0600u) << "the window-state file was written open";
  }
  // The session cookie the page set on the first start was kept, in the private file.
  EXPECT_NE(m_loaded.value("cookie", "").find("session="), std::string::npos)
      << "the cookie did not survive the restart";
}

}  // namespace
}  // namespace quenlo::e2e
