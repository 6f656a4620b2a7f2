// The program on a Linux desktop, end to end: keys reach the page before the menu, the
// menu and Quit stay reachable (F10, a right click on the window buttons, the desktop
// entry's Quit action), F11 toggles full screen, and the user's data is private. What a
// user does the same way on X11 and on Wayland runs on both (DesktopOnBoth).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class DesktopTest : public E2ETest {
 protected:
  DesktopTest() {
    m_setup.demo.start_page = "test/desktop.html";
    m_setup.display.accessibility = true;  // About is read from the accessibility tree
  }

  // Launches the program and waits for the page; the window id.
  std::string start(const LaunchOptions& options = {}) {
    const int loads = demo().peek("loaded") ? demo().peek("loaded")->count : 0;
    m_app = launch(options);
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

  // Opens the application menu with `open`, goes into its first menu and picks the first
  // item, About; the About window's id ("" with a test failure when it does not come).
  std::string open_about(const std::string& window, const std::function<Result<void>()>& open,
                         const std::string& name) {
    EXPECT_TRUE(display().activate(window));
    auto opened = open();
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return "";
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(screenshot("menu-" + name));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(display().keys({"Right", "Return"}, 300ms));
    auto about = display().wait_for_window("^About Quenlo$", 20s);
    EXPECT_TRUE(about) << about.error();
    return about.value_or("");
  }

  // Whether the window manager shows the window full screen.
  bool full_screen(const std::string& window) {
    return display().fullscreen(window).value_or(false);
  }

  Process* m_app = nullptr;
  nlohmann::json m_loaded;
};

class DesktopOnBoth : public BothBackends<DesktopTest> {};
INSTANTIATE_TEST_SUITE_P(, DesktopOnBoth, kBothBackends, backend_test_name);

// A text area gets Ctrl-A, Ctrl-C, Ctrl-X, Ctrl-V, Ctrl-Z and Ctrl-H as keydown events,
// and its own editing and undo work. Ctrl-H, which this page leaves alone, then hides.
TEST_P(DesktopOnBoth, ThePageGetsItsEditingKeysAndItsOwnUndoWorks) {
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
    // The text area reports after the key's release and after each change: the value
    // must come to be the expected one.
    int seen = demo().peek("editor") ? demo().peek("editor")->count : 0;
    ASSERT_TRUE(display().key(c.keys));
    std::string value = "<no report>";
    const bool reached = wait_until(
        [&] {
          auto report = demo().report("editor", 1s, seen);
          if (!report) return false;
          seen = report->count;
          value = report->json().value("value", "?");
          return value == c.value;
        },
        kReportTimeout, 0ms);
    EXPECT_TRUE(reached) << "the text area holds \"" << value << "\"";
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
TEST_P(DesktopOnBoth, CtrlWAndCtrlQActWhenThePageLeavesThem) {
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
  std::this_thread::sleep_for(kQuietPeriod);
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

TEST_P(DesktopOnBoth, F11TogglesFullScreen) {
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
TEST_P(DesktopOnBoth, F10AndARightClickOnTheWindowButtonsOpenTheMenuWithAbout) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  auto content = display().content_geometry(window);
  ASSERT_TRUE(content) << content.error();
  struct Case {
    const char* name;
    std::function<Result<void>()> open;  // opens the menu
  };
  // The minimise button's centre: the close button's left edge is at 20, the buttons are
  // 14 wide and 20 apart, their centre line at 24.
  const int x = content->x + 47;
  const int y = content->y + 24;
  const Case cases[] = {
      {"F10", [&] { return display().key("F10"); }},
      {"right click", [&] { return display().click(x, y, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string about = open_about(window, c.open, c.name);
    ASSERT_FALSE(about.empty());
    const std::string text = read_window_text(about, "Rendering");
    EXPECT_NE(text.find("Quenlo"), std::string::npos) << text;
    EXPECT_NE(text.find("1.2.0"), std::string::npos) << text;
    // And how the pages are drawn.
    EXPECT_NE(text.find("Rendering"), std::string::npos) << text;
    // The logo: the program's icon above the name, not an empty or missing-image place.
    auto shot = screenshot(std::string("about-") + c.name, about);
    ASSERT_TRUE(shot) << shot.error();
    int coloured = 0;
    for (int y = 0; y < shot->height / 3; ++y) {
      for (int x = 0; x < shot->width; ++x) {
        const Rgb p = shot->at(x, y);
        coloured += std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 60 ? 1 : 0;
      }
    }
    EXPECT_GT(coloured, 50) << "no logo in the About panel";
    ASSERT_TRUE(display().activate(about));
    ASSERT_TRUE(display().key("Escape"));
    ASSERT_TRUE(display().wait_until_gone("^About Quenlo$"));
  }
  EXPECT_TRUE(m_app->running());
}

// How the pages are drawn is chosen from the machine and can be forced either way: each
// way, the page paints (its text field and its colours are on screen), and About says which
// path runs and why. Without a GPU render node (this kind of machine has none) the program
// draws on the processor by itself; QUENLO_SOFTWARE_RENDERING=1 is the way out for a driver
// that leaves the window blank or black, QUENLO_GPU_RENDERING=1 the way back to OpenGL.
TEST_P(DesktopOnBoth, TheDrawingPathPaintsAndAboutSaysWhichAndWhy) {
  bool render_node = false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    render_node = render_node || entry.path().filename().string().rfind("renderD", 0) == 0;
  }
  struct Case {
    const char* name;
    Env env;
    const char* expected;  // in About's text, as read_window_text gives it
  };
  const Case cases[] = {
      {"the machine's choice",
       {},
       render_node ? "Rendering OpenGL" : "Rendering software, no GPU found"},
      {"software forced",
       {{"QUENLO_SOFTWARE_RENDERING", "1"}},
       "Rendering software, QUENLO SOFTWARE RENDERING"},
      {"GPU forced", {{"QUENLO_GPU_RENDERING", "1"}}, "Rendering OpenGL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;
    options.env_set = c.env;
    const std::string window = start(options);
    ASSERT_FALSE(window.empty());
    auto shot = screenshot(std::string("drawing-") + c.name, window);
    ASSERT_TRUE(shot) << shot.error();
    std::set<std::tuple<int, int, int>> colours;
    for (int y = 0; y < shot->height; y += 4) {
      for (int x = 0; x < shot->width; x += 4) {
        const Rgb p = shot->at(x, y);
        colours.insert({p.r / 16, p.g / 16, p.b / 16});
      }
    }
    EXPECT_GT(colours.size(), 4u) << "the window is blank";
    auto about = open_about_by_action();
    ASSERT_TRUE(about) << about.error();
    const std::string text = read_window_text(*about, "Rendering");
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    auto quit =
        run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
    ASSERT_TRUE(quit) << quit.error();
    ASSERT_EQ(m_app->wait(kExitTimeout), 0) << "the Quit action did not end the program";
    ASSERT_TRUE(display().wait_until_gone());
  }
}

// With the window hidden nothing of the program is on screen; the desktop entry's Quit
// action (the application's "quit" action on the session bus) still ends it, status 0.
TEST_P(DesktopOnBoth, TheQuitActionEndsAHiddenProgram) {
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

// Something else in place of each file the program reads for itself: a FIFO nobody
// writes to (a plain open of one blocks for ever, and before the window showed), or a
// link to one elsewhere. The program starts, shows its window and loads the page with
// its defaults, and quits cleanly (writing its files over what was there).
TEST_F(DesktopTest, AFifoInPlaceOfAnyFileItReadsDoesNotHoldTheStart) {
  const fs::path data = home() / ".local/share/com.quenlo.desktop";
  const std::vector<fs::path> files = {
      data / "zoom.json",
      data / ".window-state.json",
      data / "rollout-bucket.json",
      data / "rejected-releases.json",
      home() / ".local/share/com.quenlo.desktop/update/package.part.json",
      home() / ".config/autostart/com.quenlo.desktop.desktop",
      home() / ".config/user-dirs.dirs",
      home() / ".local/share/applications/com.quenlo.desktop.desktop",
  };
  struct Case {
    const char* name;
    bool link;  // a link to a FIFO in another folder, rather than the FIFO itself
  };
  constexpr Case cases[] = {{"a FIFO", false}, {"a link to a FIFO", true}};
  const fs::path elsewhere = home() / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    for (size_t i = 0; i < files.size(); ++i) {
      const fs::path& file = files[i];
      fs::create_directories(file.parent_path());
      fs::remove(file);
      const fs::path fifo = c.link ? elsewhere / std::to_string(i) : file;
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
      if (c.link) fs::create_symlink(fifo, file);
    }
    const std::string window = start();
    ASSERT_FALSE(window.empty()) << "the window did not show";
    ASSERT_TRUE(display().key("ctrl+q"));
    EXPECT_EQ(m_app->wait(kExitTimeout), 0) << m_app->stderr_text();
  }
}

}  // namespace
}  // namespace quenlo::e2e
