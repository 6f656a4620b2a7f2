// Remembered window geometry on the real program: the window is moved, resized and
// maximized with the window manager, the program quits with Ctrl-Q, and the state file in
// the private home and the next run's window are checked. On Wayland (sway), where no
// program knows or sets its window's place, the size and full screen are.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// The ten keys of the first version, then the two added later.
const char* const kFieldOrder[] = {
    "width",     "height",  "x",         "y",          "prev_x",         "prev_y",
    "maximized", "visible", "decorated", "fullscreen", "position_known", "monitor"};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The file's layout, rebuilt from its own values in its own order: equal bytes mean the
// file has exactly that layout.
std::string pretty(const ordered_json& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [label, record] : map.items()) {
    out += first ? "" : ",\n";
    first = false;
    out += "  " + ordered_json(label).dump() + ": {\n";
    bool first_key = true;
    for (const auto& [key, value] : record.items()) {
      out += first_key ? "" : ",\n";
      first_key = false;
      out += "    " + ordered_json(key).dump() + ": ";
      if (!value.is_object()) {
        out += value.dump();
        continue;
      }
      // A nested object ("monitor"): its members one level deeper.
      out += "{\n";
      bool first_member = true;
      for (const auto& [name, member] : value.items()) {
        out += first_member ? "" : ",\n";
        first_member = false;
        out += "      " + ordered_json(name).dump() + ": " + member.dump();
      }
      out += "\n    }";
    }
    out += "\n  }";
  }
  return out + "\n}";
}

// A record as the first version wrote it (ten keys).
std::string record_text(int width, int height, int x, int y, int prev_x, int prev_y,
                        bool maximized) {
  ordered_json r;
  r["width"] = width;
  r["height"] = height;
  r["x"] = x;
  r["y"] = y;
  r["prev_x"] = prev_x;
  r["prev_y"] = prev_y;
  r["maximized"] = maximized;
  r["visible"] = true;
  r["decorated"] = true;
  r["fullscreen"] = false;
  return r.dump();
}

// A record of the first version as this one writes it back: the two later keys added,
// the place known, no monitor (the window is neither maximized nor full screen).
ordered_json as_written(const std::string& first_version_record) {
  ordered_json r = ordered_json::parse(first_version_record);
  r["position_known"] = true;
  r["monitor"] = nullptr;
  return r;
}

class WindowStateE2E : public E2ETest {
 protected:
  fs::path state_file() const {
    return home() / ".local/share/com.quenlo.desktop/.window-state.json";
  }

  // Starts the program and waits for its page; the window id. Also measures how much
  // larger the X window's content area is than the page (the frame GTK draws itself).
  std::string start() {
    demo().clear_report("loaded");
    m_app = launch();
    if (m_app == nullptr) return "";
    auto window = display().wait_for_window();
    if (!window) {
      ADD_FAILURE() << window.error() << "\n" << m_app->stderr_text();
      return "";
    }
    m_loaded = demo().report_json("loaded");
    if (!m_loaded.is_object()) {
      ADD_FAILURE() << "no \"loaded\" report\n" << m_app->stderr_text();
      return "";
    }
    Geometry g = content(*window);
    m_frame_w = g.width - m_loaded["width"].get<int>();
    m_frame_h = g.height - m_loaded["height"].get<int>();
    return *window;
  }
  // The page's size when it loaded, in device pixels (the scale factor is 1 here).
  int loaded_width() const { return m_loaded.value("width", -1); }
  int loaded_height() const { return m_loaded.value("height", -1); }

  // Ctrl-Q, then the program must end with status 0.
  void quit(const std::string& window) {
    ASSERT_TRUE(display().activate(window));
    ASSERT_TRUE(display().key("ctrl+q"));
    auto status = m_app->wait(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "the program did not quit";
    EXPECT_EQ(*status, 0) << m_app->stderr_text();
  }

  Geometry content(const std::string& window) {
    auto g = display().content_geometry(window);
    EXPECT_TRUE(g) << (g ? "" : g.error());
    return g.value_or(Geometry{});
  }
  // Waits until the page area has this size.
  bool wait_size(const std::string& window, int width, int height) {
    return wait_until(
        [&] {
          Geometry g = content(window);
          return g.width - m_frame_w == width && g.height - m_frame_h == height;
        },
        10s);
  }
  bool x(std::vector<std::string> argv) {
    auto r = display().x_command(std::move(argv));
    return r && r->status == 0;
  }
  // Size and position through the window manager, as a user's drag would end up.
  void place(const std::string& window, int x_pos, int y_pos, int width, int height) {
    Extents e = display().frame_extents(window);
    ASSERT_TRUE(
        x({"xdotool", "windowsize", window, std::to_string(width + m_frame_w + e.left + e.right),
           std::to_string(height + m_frame_h + e.top + e.bottom)}));
    ASSERT_TRUE(wait_size(window, width, height)) << "the window was not resized";
    const Geometry before = content(window);
    ASSERT_TRUE(x({"xdotool", "windowmove", window, std::to_string(x_pos), std::to_string(y_pos)}));
    // The window manager moves the window when it gets to it: wait until it has.
    ASSERT_TRUE(wait_until(
        [&] {
          const Geometry now = content(window);
          return now.x != before.x || now.y != before.y;
        },
        5s))
        << "the window was not moved";
    // Let the program see the last configure event before anything else happens.
    std::this_thread::sleep_for(500ms);
  }

  ordered_json read_state() {
    std::string text = read_text(state_file());
    ordered_json map = ordered_json::parse(text, nullptr, false);
    EXPECT_FALSE(map.is_discarded()) << "not JSON:\n" << text;
    if (map.is_discarded()) return ordered_json::object();
    EXPECT_EQ(text, pretty(map)) << "the layout differs";
    for (const auto& [label, record] : map.items()) {
      SCOPED_TRACE(label);
      std::vector<std::string> keys;
      for (const auto& [key, value] : record.items()) keys.push_back(key);
      EXPECT_EQ(keys, std::vector<std::string>(std::begin(kFieldOrder), std::end(kFieldOrder)));
    }
    return map;
  }

  Process* m_app = nullptr;
  nlohmann::json m_loaded;
  int m_frame_w = 0;
  int m_frame_h = 0;
};

TEST_F(WindowStateE2E, GeometryIsWrittenAtQuitAndRestoredAtLaunch) {
  ASSERT_FALSE(fs::exists(state_file()));
  std::string window = start();
  ASSERT_FALSE(window.empty());
  // First run: the configured size.
  EXPECT_EQ(loaded_width(), 1440);
  EXPECT_EQ(loaded_height(), 900);

  place(window, 210, 160, 1000, 700);
  Geometry placed = content(window);
  quit(window);

  ordered_json map = read_state();
  ASSERT_EQ(map.size(), 1u);
  ASSERT_TRUE(map.contains("main"));
  const auto& main = map["main"];
  EXPECT_EQ(main["width"], 1000);
  EXPECT_EQ(main["height"], 700);
  EXPECT_EQ(main["maximized"], false);
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["decorated"], true);
  EXPECT_EQ(main["fullscreen"], false);

  // Second run: the window opens where and as large as it was.
  window = start();
  ASSERT_FALSE(window.empty());
  // Sized before it was first shown: the page loads at the stored size.
  EXPECT_EQ(loaded_width(), 1000);
  EXPECT_EQ(loaded_height(), 700);
  ASSERT_TRUE(wait_until(
      [&] {
        Geometry g = content(window);
        return g.x == placed.x && g.y == placed.y;
      },
      10s))
      << "position not restored: " << content(window).x << "," << content(window).y
      << " instead of " << placed.x << "," << placed.y;
  quit(window);
  ordered_json again = read_state();
  for (const char* key : {"width", "height", "x", "y"}) {
    EXPECT_EQ(again["main"][key], main[key]) << key;
  }
}

// Needs the window's Moved and Resized events while it runs: maximizing must not
// replace the normal geometry, and the position before maximizing goes to prev_x/prev_y.
// A launch that restores the window maximized and quits without unmaximizing must keep
// that position too: the window reports its maximized place as a move once it is shown,
// and the next launch still unmaximizes to where the window was.
TEST_F(WindowStateE2E, MaximizedWindowKeepsItsNormalGeometry) {
  std::string window = start();
  ASSERT_FALSE(window.empty());
  place(window, 150, 120, 1100, 720);
  Geometry normal = content(window);
  ASSERT_TRUE(x({"wmctrl", "-i", "-r", window, "-b", "add,maximized_vert,maximized_horz"}));
  ASSERT_TRUE(wait_until([&] { return content(window).width > 1800; }, 10s)) << "not maximized";
  std::this_thread::sleep_for(500ms);
  quit(window);

  ordered_json map = read_state();
  const ordered_json first = map["main"];
  EXPECT_EQ(first["maximized"], true);
  // A maximized window is not measured: the size from before maximizing stays.
  EXPECT_EQ(first["width"], 1100);
  EXPECT_EQ(first["height"], 720);

  // GTK draws no frame around a maximized window, so the page-to-window difference is
  // the one measured on the first, normal run.
  const int frame_w = m_frame_w;
  const int frame_h = m_frame_h;
  auto start_maximized = [&] {
    window = start();
    m_frame_w = frame_w;
    m_frame_h = frame_h;
    return !window.empty() && wait_until([&] { return content(window).width > 1800; }, 10s);
  };

  // A launch that leaves the window maximized writes the same record back.
  ASSERT_TRUE(start_maximized()) << "not maximized again";
  std::this_thread::sleep_for(500ms);
  quit(window);
  ordered_json again = read_state();
  for (const char* key : {"width", "height", "prev_x", "prev_y", "maximized"}) {
    EXPECT_EQ(again["main"][key], first[key]) << key;
  }

  // The next one unmaximizes to the size and place from before the first maximize.
  ASSERT_TRUE(start_maximized()) << "not maximized again";
  ASSERT_TRUE(x({"wmctrl", "-i", "-r", window, "-b", "remove,maximized_vert,maximized_horz"}));
  EXPECT_TRUE(wait_size(window, 1100, 720))
      << "unmaximized to " << content(window).width << "x" << content(window).height;
  EXPECT_TRUE(wait_until(
      [&] {
        Geometry g = content(window);
        return g.x == normal.x && g.y == normal.y;
      },
      10s))
      << "unmaximized at " << content(window).x << "," << content(window).y << " instead of "
      << normal.x << "," << normal.y;
  quit(window);
}

// The window reports where it is once it is shown, after the restore has finished:
// launches that leave the window where it was restored write the record back unchanged,
// prev_x / prev_y included.
TEST_F(WindowStateE2E, LaunchesThatDoNotMoveTheWindowKeepPrevXY) {
  const std::string saved = "{\"main\": " + record_text(1000, 700, 230, 170, 7, 8, false) + "}";
  write_file(state_file(), saved);
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    std::string window = start();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(loaded_width(), 1000);
    // Time for the configure events of the first showing to be reported.
    std::this_thread::sleep_for(1s);
    quit(window);
    ordered_json map = read_state();
    EXPECT_EQ(map["main"], as_written(record_text(1000, 700, 230, 170, 7, 8, false)));
  }
}

// Closing the window hides it, and the window manager drops a hidden window's maximized
// state. Quitting then (from the desktop's application menu, which reaches the program's
// "quit" action over D-Bus) must still write the window maximized, with the geometry
// from before the maximize, and the next launch opens it maximized.
TEST_F(WindowStateE2E, QuitWhileClosedKeepsTheWindowMaximized) {
  std::string window = start();
  ASSERT_FALSE(window.empty());
  place(window, 150, 120, 1100, 720);
  ASSERT_TRUE(x({"wmctrl", "-i", "-r", window, "-b", "add,maximized_vert,maximized_horz"}));
  ASSERT_TRUE(wait_until([&] { return content(window).width > 1800; }, 10s)) << "not maximized";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(display().activate(window));
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone()) << "Ctrl-W left the window on screen";
  std::this_thread::sleep_for(500ms);
  auto called = run_command(
      {"gdbus", "call", "--session", "--dest", "com.quenlo.desktop", "--object-path",
       "/com/quenlo/desktop", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"},
      display().env());
  ASSERT_TRUE(called && called->status == 0) << (called ? called->err : called.error());
  auto status = m_app->wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the program did not quit";
  EXPECT_EQ(*status, 0) << m_app->stderr_text();

  ordered_json map = read_state();
  EXPECT_EQ(map["main"]["maximized"], true);
  EXPECT_EQ(map["main"]["width"], 1100);
  EXPECT_EQ(map["main"]["height"], 720);

  window = start();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(wait_until([&] { return content(window).width > 1800; }, 10s))
      << "not maximized again";
  quit(window);
}

TEST_F(WindowStateE2E, OtherLabelsAreCarriedOverAndABadFileIsReplaced) {
  const std::string other = record_text(300, 200, -4000, 9000, 1, 2, true);
  write_file(state_file(), "{\"main\": " + record_text(980, 640, 300, 200, 0, 0, false) +
                               ", \"never-opened\": " + other + "}");
  std::string window = start();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(loaded_width(), 980) << "stored size not applied";
  EXPECT_EQ(loaded_height(), 640);
  quit(window);
  ordered_json map = read_state();
  ASSERT_TRUE(map.contains("never-opened"));
  EXPECT_EQ(map["never-opened"], as_written(other));
  EXPECT_EQ(map["main"]["width"], 980);

  // A damaged file: ignored whole, the window opens with its configured size, and the
  // quit writes a good file over it.
  std::string garbage(5000, '\0');
  std::mt19937 rng(7);
  for (auto& c : garbage) c = static_cast<char>(rng());
  write_file(state_file(), garbage);
  window = start();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(loaded_width(), 1440);
  EXPECT_EQ(loaded_height(), 900);
  quit(window);
  map = read_state();
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map["main"]["width"], 1440);
}

// A killed program writes nothing; killed while it quits, it leaves the old or the new
// file, whole.
TEST_F(WindowStateE2E, KilledProgramLeavesAWholeFile) {
  const std::string old_text =
      "{\n  \"main\": {\n    \"width\": 1000,\n    \"height\": 700,\n    \"x\": 100,\n    \"y\": "
      "100,\n"
      "    \"prev_x\": 0,\n    \"prev_y\": 0,\n    \"maximized\": false,\n    \"visible\": true,\n"
      "    \"decorated\": true,\n    \"fullscreen\": false\n  }\n}";
  write_file(state_file(), old_text);
  std::string window = start();
  ASSERT_FALSE(window.empty());
  place(window, 400, 300, 1200, 800);
  ::kill(m_app->pid(), SIGKILL);
  ASSERT_TRUE(m_app->wait(kExitTimeout).has_value());
  EXPECT_EQ(read_text(state_file()), old_text);

  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string before = read_text(state_file());
    window = start();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(x({"xdotool", "windowmove", window, std::to_string(100 + 50 * round), "150"}));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(display().activate(window));
    ASSERT_TRUE(display().key("ctrl+q"));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
    ::kill(m_app->pid(), SIGKILL);
    ASSERT_TRUE(m_app->wait(kExitTimeout).has_value());
    std::string after = read_text(state_file());
    if (after != before) {
      ordered_json map = read_state();
      EXPECT_TRUE(map.contains("main")) << after;
    }
    for (const auto& e : fs::directory_iterator(state_file().parent_path())) {
      // Beside the state file only a temporary file of its own that the kill left behind
      // may start with its name; the folder also holds the web view's data.
      std::string name = e.path().filename().string();
      if (name.rfind(".window-state", 0) != 0) continue;
      EXPECT_TRUE(name == ".window-state.json" || name.rfind(".window-state.json.tmp.", 0) == 0)
          << name;
    }
  }
}

// On Wayland a program is never told where its window is, nor can it place it: the size
// and full screen come back, no place is recorded (a run that never had one says so), and
// the place an X11 run measured stays in the file for the next X11 run.
class WaylandWindowStateE2E : public WindowStateE2E {
 protected:
  WaylandWindowStateE2E() { m_setup.display.backend = Backend::Wayland; }

  // Resizes the page area through the compositor and waits until it has that size.
  void resize(const std::string& window, int width, int height) {
    auto resized = display().resize(window, width, height, {0, 0, m_frame_w, m_frame_h});
    ASSERT_TRUE(resized) << resized.error();
    ASSERT_TRUE(wait_size(window, width, height)) << "the window was not resized";
    // Let the program see the last configure event before anything else happens.
    std::this_thread::sleep_for(500ms);
  }
  bool full_screen(const std::string& window) {
    return display().fullscreen(window).value_or(false);
  }
};

TEST_F(WaylandWindowStateE2E, SizeAndFullScreenComeBackAndNoPlaceIsRecorded) {
  // A first run here has no place to record.
  std::string window = start();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(loaded_width(), 1440);
  ASSERT_NO_FATAL_FAILURE(resize(window, 1000, 700));
  quit(window);
  ordered_json main = read_state()["main"];
  EXPECT_EQ(main["width"], 1000);
  EXPECT_EQ(main["height"], 700);
  EXPECT_EQ(main["x"], 0);
  EXPECT_EQ(main["y"], 0);
  EXPECT_EQ(main["position_known"], false) << "a place was recorded on Wayland";

  // A record an X11 run wrote: its size comes back, its place stays as it was.
  write_file(state_file(), "{\"main\": " + record_text(1100, 720, 230, 170, 7, 8, false) + "}");
  window = start();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(loaded_width(), 1100) << "the stored size was not applied";
  EXPECT_EQ(loaded_height(), 720);
  ASSERT_NO_FATAL_FAILURE(resize(window, 1200, 760));
  quit(window);
  main = read_state()["main"];
  EXPECT_EQ(main["width"], 1200);
  EXPECT_EQ(main["height"], 760);
  for (const auto& [key, value] :
       std::map<std::string, int>{{"x", 230}, {"y", 170}, {"prev_x", 7}, {"prev_y", 8}}) {
    EXPECT_EQ(main[key], value) << key << ": the X11 place was overwritten";
  }
  EXPECT_EQ(main["position_known"], true);

  // Full screen comes back full screen, on the monitor it filled; leaving it gives the
  // size from before.
  window = start();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(display().activate(window));
  ASSERT_TRUE(display().key("F11"));
  ASSERT_TRUE(wait_until([&] { return full_screen(window); }, 10s)) << "F11 did not go full screen";
  std::this_thread::sleep_for(500ms);
  quit(window);
  main = read_state()["main"];
  EXPECT_EQ(main["fullscreen"], true);
  EXPECT_EQ(main["width"], 1200) << "the full-screen size replaced the window's own";
  ASSERT_TRUE(main["monitor"].is_object()) << main.dump();
  EXPECT_EQ(main["monitor"]["width"], 1920);
  EXPECT_EQ(main["monitor"]["height"], 1200);

  window = start();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(wait_until([&] { return full_screen(window); }, 10s)) << "not full screen again";
  ASSERT_TRUE(display().activate(window));
  ASSERT_TRUE(display().key("F11"));
  EXPECT_TRUE(wait_until([&] { return !full_screen(window); }, 10s));
  EXPECT_TRUE(wait_size(window, 1200, 760));
  quit(window);
  main = read_state()["main"];
  EXPECT_EQ(main["fullscreen"], false);
  EXPECT_EQ(main["monitor"], nullptr);
  EXPECT_EQ(main["x"], 230);
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// A video page (test/quit/fullscreen.html) puts its player into full screen. That is the
// page's full screen, not the window's: a quit during it, or a close and then a quit,
// records the window as the user had it, and the next start is a window with its buttons.
class ElementFullScreenE2E : public WindowStateE2E {
 protected:
  ElementFullScreenE2E() { m_setup.demo.start_page = "test/quit/fullscreen.html"; }

  // The page's next report of its element full screen; null if none came.
  nlohmann::json next_change(int& seen) {
    auto change = demo().report_json("change", kReportTimeout, seen);
    if (change.is_object()) ++seen;
    return change;
  }
};

TEST_F(ElementFullScreenE2E, APagesFullScreenIsNeitherRecordedNorRestored) {
  struct Case {
    const char* name;
    bool close_first;  // Ctrl-W (the window hides) and a launch that shows it, then Ctrl-Q
  };
  constexpr Case kCases[] = {{"quit during it", false}, {"closed, then quit", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(state_file(), ec);
    ASSERT_TRUE(demo().clear_report("change"));
    std::string window = start();
    ASSERT_FALSE(window.empty());
    const int width = loaded_width();
    const int height = loaded_height();
    int seen = 0;
    ASSERT_TRUE(display().activate(window));
    ASSERT_TRUE(display().key("f"));
    auto entered = next_change(seen);
    ASSERT_TRUE(entered.is_object() && entered.value("full", false)) << entered.dump();
    ASSERT_TRUE(wait_until([&] { return display().fullscreen(window).value_or(false); }, 10s))
        << "the page's full screen did not fill the screen";

    if (c.close_first) {
      // Closed during the video and shown again (a second launch): the window is back
      // with its buttons, and the page has left its full screen.
      ASSERT_TRUE(display().key("ctrl+w"));
      ASSERT_TRUE(display().wait_until_gone());
      ASSERT_NE(launch(), nullptr);
      auto shown = display().wait_for_window();
      ASSERT_TRUE(shown) << "the window did not come back";
      window = *shown;
      auto left = next_change(seen);
      EXPECT_TRUE(left.is_object() && !left.value("full", true))
          << "the page was not told: " << left.dump();
      EXPECT_EQ(display().fullscreen(window).value_or(true), false)
          << "the window came back full screen";
    }
    ASSERT_NO_FATAL_FAILURE(quit(window));

    ordered_json map = read_state();
    ASSERT_TRUE(map.contains("main")) << "no state written";
    EXPECT_EQ(map["main"]["fullscreen"], false) << map.dump();
    EXPECT_EQ(map["main"]["width"], width) << "the screen's size was recorded";
    EXPECT_EQ(map["main"]["height"], height);

    window = start();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(display().fullscreen(window).value_or(true), false)
        << "the next start is full screen";
    EXPECT_EQ(loaded_width(), width);
    ASSERT_NO_FATAL_FAILURE(quit(window));
  }
}

}  // namespace
}  // namespace quenlo::e2e
