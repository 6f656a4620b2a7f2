#include "window_state/window_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/worker_pool.h"
#include "tests/fake_platform.h"
#include "window_state/commands.h"

namespace quenlo::window_state {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using testing::FakeRuntime;
using testing::FakeWindow;
using Actions = std::vector<std::string>;

const Monitor kLeft{"left", {0, 0}, {1920, 1080}, 1.0};
const Monitor kRight{"right", {1920, 0}, {1920, 1080}, 1.0};
const Monitor kRetina{"retina", {0, 0}, {3840, 2160}, 2.0};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

FakeWindow* make_window(FakeRuntime& runtime, platform::WindowConfig config = {}) {
  auto created = runtime.create_window(std::move(config));
  EXPECT_TRUE(created);
  return runtime.fake_window("main");
}

// Maximizes, minimizes and hides the window as asked, in that order.
void put_in_state(FakeWindow& window, bool maximized, bool minimized, bool hidden) {
  if (maximized) {
    ASSERT_TRUE(window.maximize());
  }
  if (minimized) {
    ASSERT_TRUE(window.minimize());
  }
  if (hidden) {
    ASSERT_TRUE(window.hide());
  }
}

TEST(RectTouchesMonitor, CornersAndWrapping) {
  struct Case {
    const char* name;
    Monitor monitor;
    int32_t x, y;
    uint32_t w, h;
    bool touches;
  };
  const Monitor huge{"huge", {INT32_MAX - 99, 0}, {200, 100}, 1.0};  // right edge wraps negative
  const Case cases[] = {
      {"inside", kLeft, 100, 100, 800, 600, true},
      {"top-left corner on the left edge", kLeft, 0, 0, 10, 10, true},
      {"only the bottom-right corner inside", kLeft, -100, -100, 150, 150, true},
      {"right edge is outside", kLeft, 1920, 0, 10, 10, false},
      {"bottom edge is outside", kLeft, 0, 1080, 10, 10, false},
      {"covers the monitor, no corner inside", kLeft, -10, -10, 2000, 1200, false},
      {"other monitor", kRight, 100, 100, 800, 600, false},
      {"on the second monitor", kRight, 2000, 100, 800, 600, true},
      // x + width past INT32_MAX wraps to a negative edge, as 32-bit arithmetic does.
      {"rectangle wraps", kLeft, INT32_MAX - 10, 0, 20, 10, false},
      // 2147483000 + 2147484396 is 100 after wrapping: the right corners land on the monitor.
      {"far corner wraps into the monitor", kLeft, 2147483000, 5, 2147484396u, 10, true},
      {"monitor edge wraps", huge, INT32_MAX - 50, 10, 5, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rect_touches_monitor(c.monitor, c.x, c.y, c.w, c.h), c.touches);
  }
}

// The restore rules: what a saved record makes the window do, in order.
TEST(ApplyWindowState, RestoreRules) {
  const WindowStateRecord normal{800, 600, 100, 200, 7, 8, false, true, true, false};
  WindowStateRecord maximized = normal;
  maximized.maximized = true;
  WindowStateRecord offscreen = normal;
  offscreen.x = 5000;
  offscreen.y = 5000;
  WindowStateRecord on_both = normal;  // left corners on one monitor, right ones on the other
  on_both.x = 1500;
  WindowStateRecord zero_width = normal;
  zero_width.width = 0;
  WindowStateRecord frameless_fullscreen = normal;
  frameless_fullscreen.decorated = false;
  frameless_fullscreen.fullscreen = true;
  WindowStateRecord hidden = normal;
  hidden.visible = false;

  struct Case {
    const char* name;
    std::optional<WindowStateRecord> saved;
    std::vector<Monitor> monitors;
    WindowStateFlags flags;
    Actions actions;
  };
  const Case cases[] = {
      {"no record", std::nullopt, {kLeft}, kDefaultFlags, {}},
      {"fresh record counts as none", WindowStateRecord{}, {kLeft}, kDefaultFlags, {}},
      {"normal record",
       normal,
       {kLeft},
       kDefaultFlags,
       {"set_decorations 1", "set_outer_position 100 200", "set_inner_size 800 600",
        "set_fullscreen 0"}},
      {"on no monitor: size but no position",
       offscreen,
       {kLeft, kRight},
       kDefaultFlags,
       {"set_decorations 1", "set_inner_size 800 600", "set_fullscreen 0"}},
      {"maximized: moved to prev, sized, maximized",
       maximized,
       {kLeft},
       kDefaultFlags,
       {"set_decorations 1", "set_outer_position 7 8", "set_inner_size 800 600", "maximize",
        "set_fullscreen 0"}},
      {"two monitors touched: one move per monitor",
       on_both,
       {kLeft, kRight},
       kStatePosition,
       {"set_outer_position 1500 200", "set_outer_position 1500 200"}},
      {"physical pixels on a scale-2 monitor",
       WindowStateRecord{2880, 1800, 0, 0, 0, 0, false, true, true, false},
       {kRetina},
       kStateSize | kStatePosition,
       {"set_outer_position 0 0", "set_inner_size 2880 1800"}},
      {"zero width keeps the created size", zero_width, {kLeft}, kStateSize, {}},
      {"frame and full screen",
       frameless_fullscreen,
       {kLeft},
       kStateDecorated | kStateFullscreen,
       {"set_decorations 0", "set_fullscreen 1"}},
      {"size only", maximized, {kLeft}, kStateSize, {"set_inner_size 800 600"}},
      {"maximized only", maximized, {kLeft}, kStateMaximized, {"maximize"}},
      {"false maximized does not unmaximize", normal, {kLeft}, kStateMaximized, {}},
      {"no flags", normal, {kLeft}, 0, {}},
      {"visible shows and focuses", normal, {kLeft}, kStateVisible, {"show", "set_focus"}},
      {"visible false leaves it", hidden, {kLeft}, kStateVisible, {}},
      {"all flags",
       normal,
       {kLeft},
       kStateAll,
       {"set_decorations 1", "set_outer_position 100 200", "set_inner_size 800 600",
        "set_fullscreen 0", "show", "set_focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    runtime.set_monitors(c.monitors);
    FakeWindow* window = make_window(runtime);
    WindowStateMap map;
    if (c.saved) map["main"] = *c.saved;
    WindowStateStore store(map, ".window-state.json", kDefaultFlags);

    ASSERT_TRUE(apply_window_state(store, *window, c.flags));
    EXPECT_EQ(window->actions(), c.actions);
    if (!c.saved || c.saved->is_fresh()) {
      // The live window became the record.
      WindowStateRecord live = store.records.at("main");
      EXPECT_EQ(live.width, (c.flags & kStateSize) ? window->size().width : 0u);
      EXPECT_EQ(live.x, (c.flags & kStatePosition) ? window->position().x : 0);
      EXPECT_FALSE(live.is_fresh());
    } else {
      EXPECT_EQ(store.records.at("main"), *c.saved) << "applying must not change the record";
    }
  }
}

TEST(ApplyWindowState, FirstFailingCallEndsItAndFreesTheLocks) {
  FakeRuntime runtime;
  FakeWindow* window = make_window(runtime);
  WindowStateMap map;
  map["main"] = {800, 600, 100, 200, 0, 0, false, true, true, false};
  WindowStateStore store(map, "f", kDefaultFlags);
  window->fail("set_inner_size", "the window system said no");

  auto applied = apply_window_state(store, *window, kDefaultFlags);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "the window system said no");
  EXPECT_EQ(window->actions(),
            (Actions{"set_decorations 1", "set_outer_position 100 200", "set_inner_size 800 600"}));
  EXPECT_TRUE(store.restore_lock.try_lock());
  store.restore_lock.unlock();
  EXPECT_TRUE(store.lock.try_lock());
  store.lock.unlock();

  runtime.fail_monitors("no monitors today");
  window->clear_failures();
  window->clear_calls();
  applied = apply_window_state(store, *window, kStatePosition | kStateSize);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "no monitors today");
  EXPECT_TRUE(window->actions().empty());
}

TEST(CaptureWindowState, MeasuresOnlyANormalWindow) {
  struct Case {
    const char* name;
    bool maximized, minimized, hidden;
    PhysicalSize size;
    WindowStateFlags flags;
    WindowStateRecord expected;
  };
  const WindowStateRecord before{640, 480, 1, 2, 3, 4, false, true, true, false};
  const WindowStateRecord before_maximized{640, 480, 1, 2, 3, 4, true, true, true, false};
  const Case cases[] = {
      {"normal",
       false,
       false,
       false,
       {1000, 700},
       kDefaultFlags,
       {1000, 700, 50, 60, 3, 4, false, true, true, false}},
      {"maximized: flag only", true, false, false, {1000, 700}, kDefaultFlags, before_maximized},
      {"minimized: nothing measured", false, true, false, {1000, 700}, kDefaultFlags, before},
      {"zero width keeps the old size",
       false,
       false,
       false,
       {0, 700},
       kDefaultFlags,
       {640, 480, 50, 60, 3, 4, false, true, true, false}},
      {"zero height keeps the old size",
       false,
       false,
       false,
       {1000, 0},
       kDefaultFlags,
       {640, 480, 50, 60, 3, 4, false, true, true, false}},
      {"visible is captured only with its flag",
       false,
       false,
       true,
       {1000, 700},
       kStateVisible,
       {640, 480, 1, 2, 3, 4, false, false, true, false}},
      // The window system forgets a hidden window's maximized state: the record keeps
      // what was captured while it was shown.
      {"hidden: nothing measured", false, false, true, {1000, 700}, kDefaultFlags, before},
      {"hidden while maximized: neither the flag nor the maximized size",
       true,
       false,
       true,
       {1000, 700},
       kDefaultFlags | kStateVisible,
       {640, 480, 1, 2, 3, 4, false, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    FakeWindow* window = make_window(runtime);
    window->set_state_position({50, 60});
    window->set_state_size(c.size);
    ASSERT_NO_FATAL_FAILURE(put_in_state(*window, c.maximized, c.minimized, c.hidden));
    WindowStateRecord r = before;
    ASSERT_TRUE(capture_window_state(*window, r, c.flags));
    EXPECT_EQ(r, c.expected);
  }
}

// A record that holds nothing yet has no geometry to come back to: it takes the window's
// size and place even when the window is maximized, minimized or not shown yet (a window
// is measured before it is first shown). A capture that applied the saved-record rule here
// would leave a zero size and the origin in the record.
TEST(CaptureWindowState, AFirstRecordTakesTheWindowAsItIs) {
  struct Case {
    const char* name;
    bool maximized, minimized, hidden;
  };
  constexpr Case cases[] = {
      {"shown", false, false, false},
      {"maximized", true, false, false},
      {"minimized", false, true, false},
      {"not shown yet", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    FakeWindow* window = make_window(runtime);
    window->set_state_position({50, 60});
    window->set_state_size({1000, 700});
    ASSERT_NO_FATAL_FAILURE(put_in_state(*window, c.maximized, c.minimized, c.hidden));
    const PhysicalSize size = *window->inner_size();
    const PhysicalPosition place = *window->outer_position();
    WindowStateRecord r;
    ASSERT_TRUE(capture_window_state(*window, r, kDefaultFlags | kStateVisible));
    EXPECT_EQ(PhysicalSize(r.width, r.height), size);
    EXPECT_NE(r.width, 0u);
    EXPECT_EQ(PhysicalPosition(r.x, r.y), place);
    EXPECT_EQ(r.maximized, c.maximized);
    EXPECT_EQ(r.visible, !c.hidden);
  }
}

TEST(CaptureWindowState, FirstFailingQueryEndsItKeepingEarlierFields) {
  FakeRuntime runtime;
  FakeWindow* window = make_window(runtime);
  ASSERT_TRUE(window->set_fullscreen(true));
  window->fail("is_decorated", "gone");
  WindowStateRecord r;
  auto captured = capture_window_state(*window, r, kDefaultFlags);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message, "gone");
  EXPECT_TRUE(r.fullscreen);  // set before the failure
  EXPECT_EQ(r.width, 0u);     // never reached
}

// Monitors as each window system describes them: X11 names the connector; GTK on
// Wayland gives only what the monitor says it is (manufacturer, model), so two monitors of
// one model differ by their place and scale alone.
TEST(FindMonitor, TellsMonitorsApartWithOrWithoutAConnectorName) {
  const Monitor dp1{"DP-1", {0, 0}, {1920, 1080}, 1.0};
  const Monitor hdmi{"HDMI-1", {1920, 0}, {1920, 1080}, 1.0};
  const Monitor dell_left{"", {0, 0}, {3840, 2160}, 2.0, "Dell Inc.", "U2720Q"};
  const Monitor dell_right{"", {3840, 0}, {3840, 2160}, 2.0, "Dell Inc.", "U2720Q"};
  const Monitor panel{"", {0, 2160}, {2560, 1600}, 1.0, "BOE", "0x0a1b"};
  auto saved = [](const Monitor& m) {
    return MonitorRecord{m.name,       m.manufacturer, m.model,       m.position.x,
                         m.position.y, m.size.width,   m.size.height, m.scale_factor};
  };
  MonitorRecord hdmi_moved = saved(hdmi);  // the same connector elsewhere in the layout
  hdmi_moved.x = -1920;
  MonitorRecord panel_moved = saved(panel);  // the only one of its model, elsewhere
  panel_moved.y = 0;
  MonitorRecord dell_elsewhere = saved(dell_right);  // neither Dell is there now
  dell_elsewhere.x = 7680;
  MonitorRecord dell_rescaled = saved(dell_left);
  dell_rescaled.scale = 1;
  MonitorRecord x11_on_wayland = saved(dp1);  // recorded on X11, looked for on Wayland
  x11_on_wayland.width = 3840;
  x11_on_wayland.height = 2160;
  x11_on_wayland.scale = 2;
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    MonitorRecord wanted;
    std::optional<size_t> found;
  };
  const Case cases[] = {
      {"the connector", {dp1, hdmi}, saved(hdmi), 1},
      {"the connector, wherever it is now", {dp1, hdmi}, hdmi_moved, 1},
      {"a connector that is gone: none of the others", {dp1}, saved(hdmi), std::nullopt},
      {"the only monitor of its model", {dell_left, panel}, panel_moved, 1},
      {"two of one model: the one at the place",
       {dell_left, dell_right, panel},
       saved(dell_right),
       1},
      {"two of one model, the other one", {dell_right, dell_left}, saved(dell_right), 0},
      {"two of one model, neither at the place",
       {dell_left, dell_right},
       dell_elsewhere,
       std::nullopt},
      {"the model at the place but at another scale",
       {dell_left, dell_right},
       dell_rescaled,
       std::nullopt},
      {"a connector's monitor without connector names: by its place",
       {dell_left, dell_right},
       x11_on_wayland,
       0},
      {"nothing known but the place",
       {dp1, hdmi},
       MonitorRecord{"", "", "", 1920, 0, 1920, 1080, 1},
       1},
      {"no monitor at all", {}, saved(dp1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_monitor(c.monitors, c.wanted), c.found);
  }
}

// A full-screen window comes back full screen on the monitor it filled, when that one is
// still there; otherwise where the window system puts it.
TEST(ApplyWindowState, FullScreenComesBackOnItsMonitor) {
  const Monitor wayland_left{"", {0, 0}, {1920, 1080}, 1.0, "Dell Inc.", "P2419H"};
  const Monitor wayland_right{"", {1920, 0}, {2560, 1440}, 1.0, "LG", "27GL850"};
  struct Case {
    const char* name;
    std::optional<MonitorRecord> monitor;
    Actions actions;
  };
  const Case cases[] = {
      {"on the right one",
       MonitorRecord{"", "LG", "27GL850", 1920, 0, 2560, 1440, 1},
       {"set_fullscreen_on 1"}},
      {"on a monitor that is gone",
       MonitorRecord{"", "LG", "other", 5000, 0, 800, 600, 1},
       {"set_fullscreen 1"}},
      {"no monitor known", std::nullopt, {"set_fullscreen 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    runtime.set_monitors({wayland_left, wayland_right});
    FakeWindow* window = make_window(runtime);
    WindowStateMap map;
    map["main"] = {800, 600, 0, 0, 0, 0, false, true, true, true};
    map["main"].monitor = c.monitor;
    WindowStateStore store(map, "f", kDefaultFlags);
    ASSERT_TRUE(apply_window_state(store, *window, kStateFullscreen));
    EXPECT_EQ(window->actions(), c.actions);
  }

  // And a full-screen window's monitor is what the capture keeps.
  FakeRuntime runtime;
  runtime.set_monitors({wayland_left, wayland_right});
  FakeWindow* window = make_window(runtime);
  window->set_state_position({2000, 100});
  ASSERT_TRUE(window->set_fullscreen(true));
  WindowStateRecord r{800, 600, 0, 0, 0, 0, false, true, true, false};
  ASSERT_TRUE(capture_window_state(*window, r, kDefaultFlags));
  EXPECT_TRUE(r.fullscreen);
  EXPECT_EQ(r.monitor, (MonitorRecord{"", "LG", "27GL850", 1920, 0, 2560, 1440, 1}));
  // Out of full screen, it is at its place again, on no monitor in particular.
  ASSERT_TRUE(window->set_fullscreen(false));
  ASSERT_TRUE(capture_window_state(*window, r, kDefaultFlags));
  EXPECT_EQ(r.monitor, std::nullopt);
}

// On Wayland a program is never told where its window is and cannot place it: no place is
// applied, captured or reported as a move, and a place an X11 run measured stays in the
// record for the next X11 run. A record made on Wayland says it has no place, so that an
// X11 run does not take its 0, 0 for one.
TEST(WaylandWindowState, NoPlaceIsAppliedOrTakenAndAnEarlierOneIsKept) {
  struct Case {
    const char* name;
    bool wayland;  // the window system of this run
    std::optional<WindowStateRecord> saved;
    Actions actions;
    WindowStateRecord after;  // the record once the user made the window 1000 x 700
  };
  const WindowStateRecord from_x11{800, 600, 100, 200, 7, 8, false, true, true, false};
  WindowStateRecord from_wayland{800, 600, 0, 0, 0, 0, false, true, true, false};
  from_wayland.position_known = false;
  WindowStateRecord first_on_wayland{1000, 700, 0, 0, 0, 0, false, true, true, false};
  first_on_wayland.position_known = false;
  WindowStateRecord from_wayland_resized = from_wayland;
  from_wayland_resized.width = 1000;
  from_wayland_resized.height = 700;
  const Case cases[] = {
      {"first run on Wayland", true, std::nullopt, {}, first_on_wayland},
      {"an X11 record on Wayland",
       true,
       from_x11,
       {"set_decorations 1", "set_inner_size 800 600", "set_fullscreen 0"},
       {1000, 700, 100, 200, 7, 8, false, true, true, false}},
      {"a Wayland record on Wayland",
       true,
       from_wayland,
       {"set_decorations 1", "set_inner_size 800 600", "set_fullscreen 0"},
       from_wayland_resized},
      // The window opens where X11 puts a new window, and its place is known from then on.
      {"a Wayland record on X11",
       false,
       from_wayland,
       {"set_decorations 1", "set_inner_size 800 600", "set_fullscreen 0"},
       {1000, 700, 40, 30, 0, 0, false, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    FakeWindow* window = make_window(runtime);
    window->set_has_position(!c.wayland);
    window->set_state_position({40, 30});
    window->set_state_size({1440, 900});
    WindowStateMap map;
    if (c.saved) map["main"] = *c.saved;
    WindowStateStore store(map, "f", kDefaultFlags);
    ASSERT_TRUE(apply_window_state(store, *window, kDefaultFlags));
    EXPECT_EQ(window->actions(), c.actions);
    window->set_state_size({1000, 700});
    WindowStateRecord r = store.records.at("main");
    ASSERT_TRUE(capture_window_state(*window, r, kDefaultFlags));
    EXPECT_EQ(r, c.after);
  }
}

// A component on the fake platform with its state folder in a temporary directory.
class WindowStateComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/window_state_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = fs::path(tmpl) / "data" / "com.quenlo.desktop";
  }
  void TearDown() override { fs::remove_all(m_dir.parent_path().parent_path()); }

  fs::path file() const { return m_dir / ".window-state.json"; }
  void write_state(const WindowStateMap& map) {
    fs::create_directories(m_dir);
    std::ofstream(file(), std::ios::binary) << serialize_window_state(map);
  }

  // Loads the file, then creates the window "main" and tracks it, as start-up does.
  FakeWindow* start(platform::WindowConfig config = {}) { return start_on(m_runtime, config); }
  // The same on a runtime of the test's own: one run of the program per runtime.
  FakeWindow* start_on(FakeRuntime& runtime, platform::WindowConfig config = {}) {
    WindowStateComponent::Options options;
    options.directory = [dir = m_dir]() -> tl::expected<fs::path, StateFileError> { return dir; };
    m_component = std::make_unique<WindowStateComponent>(options);
    m_component->attach(runtime, [&runtime](std::function<void()> job) {
      if (runtime.on_main_thread()) {
        job();
        return true;
      }
      return runtime.post(std::move(job));
    });
    runtime.set_event_handler([this](platform::AppEvent& e) { m_component->on_event(e); });
    FakeWindow* window = make_window(runtime, config);
    m_component->track_window_state(*window);
    return window;
  }
  // As the application creates its window: hidden until the component has applied the
  // saved state, then shown and focused; then the main loop runs what was posted.
  FakeWindow* launch_on(FakeRuntime& runtime, platform::WindowConfig config = {}) {
    config.visible = false;
    FakeWindow* window = start_on(runtime, config);
    EXPECT_TRUE(window->show());
    EXPECT_TRUE(window->set_focus());
    runtime.drain();
    return window;
  }
  WindowStateRecord record(const std::string& label = "main") {
    auto store = m_component->store();
    std::lock_guard lock(store->lock);
    return store->records.at(label);
  }
  void exit() { m_runtime.request_exit(0); }

  fs::path m_dir;
  FakeRuntime m_runtime;
  std::unique_ptr<WindowStateComponent> m_component;
};

TEST_F(WindowStateComponentTest, FirstRunWritesTheLiveGeometryInPhysicalPixels) {
  m_runtime.set_monitors({kRetina});
  platform::WindowConfig config;
  config.inner_size = {1440, 900};
  config.position = PhysicalPosition{300, 200};
  start(config);
  exit();
  WindowStateMap expected;
  expected["main"] = {2880, 1800, 300, 200, 0, 0, false, true, true, false};
  EXPECT_EQ(read_file(file()), serialize_window_state(expected));
}

TEST_F(WindowStateComponentTest, EventsKeepTheRecordCurrent) {
  FakeWindow* w = start();
  PhysicalPosition created = w->position();

  w->user_move({120, 130});
  w->user_resize({1000, 700});
  WindowStateRecord r = record();
  EXPECT_EQ((PhysicalPosition{r.x, r.y}), (PhysicalPosition{120, 130}));
  EXPECT_EQ((PhysicalPosition{r.prev_x, r.prev_y}), created);
  EXPECT_EQ((PhysicalSize{r.width, r.height}), (PhysicalSize{1000, 700}));

  // Maximizing moves the window to the monitor's corner: the position from before the
  // maximize lands in prev, the size is not taken.
  ASSERT_TRUE(w->maximize());
  r = record();
  EXPECT_EQ((PhysicalPosition{r.prev_x, r.prev_y}), (PhysicalPosition{120, 130}));
  EXPECT_EQ((PhysicalPosition{r.x, r.y}), (PhysicalPosition{0, 0}));
  EXPECT_EQ((PhysicalSize{r.width, r.height}), (PhysicalSize{1000, 700}));
  ASSERT_TRUE(w->unmaximize());

  // A minimized window's events are ignored.
  ASSERT_TRUE(w->minimize());
  m_runtime.emit_window_event(platform::WindowEventKind::Resized, "main", {10, 10});
  m_runtime.emit_window_event(platform::WindowEventKind::Moved, "main", {}, {-32000, -32000});
  EXPECT_EQ(record().width, 1000u);
  EXPECT_EQ(record().x, 120);
  ASSERT_TRUE(w->show());

  // A zero size is never recorded.
  m_runtime.emit_window_event(platform::WindowEventKind::Resized, "main", {0, 700});
  EXPECT_EQ(record().width, 1000u);
  // Events of windows that are not tracked change nothing.
  m_runtime.emit_window_event(platform::WindowEventKind::Moved, "other", {}, {1, 1});
  EXPECT_EQ(record().x, 120);
}

// On Wayland the window reports sizes but never a move; the file keeps the place of
// the last X11 run.
TEST_F(WindowStateComponentTest, OnWaylandSizesAreFollowedAndThePlaceIsKept) {
  WindowStateMap saved;
  saved["main"] = {800, 600, 100, 200, 7, 8, false, true, true, false};
  write_state(saved);
  platform::WindowConfig config;
  config.visible = false;
  FakeWindow* w = make_window(m_runtime, config);
  w->set_has_position(false);
  // start() creates its own window: track this one by hand, as start-up does.
  WindowStateComponent::Options options;
  options.directory = [dir = m_dir]() -> tl::expected<fs::path, StateFileError> { return dir; };
  m_component = std::make_unique<WindowStateComponent>(options);
  m_component->attach(m_runtime, [](std::function<void()> job) {
    job();
    return true;
  });
  m_runtime.set_event_handler([this](platform::AppEvent& e) { m_component->on_event(e); });
  m_component->track_window_state(*w);
  ASSERT_TRUE(w->show());
  w->user_resize({1000, 700});
  w->user_move({500, 400});  // the compositor moved it; nobody tells the program
  exit();
  WindowStateMap expected;
  expected["main"] = {1000, 700, 100, 200, 7, 8, false, true, true, false};
  EXPECT_EQ(read_file(file()), serialize_window_state(expected));
}

// A full-screen window fills its monitor, which is not the size and place it leaves full
// screen to: neither its events nor the capture at exit take them (before, a program quit
// in full screen came back at the monitor's size and corner when it left full screen).
TEST_F(WindowStateComponentTest, FullScreenKeepsTheWindowsOwnSizeAndPlace) {
  FakeWindow* w = start();
  w->user_move({120, 130});
  w->user_resize({1000, 700});
  const WindowStateRecord before = record();
  ASSERT_TRUE(w->set_fullscreen(true));
  ASSERT_EQ(w->size(), (PhysicalSize{1920, 1080})) << "the fake did not fill the monitor";
  WindowStateRecord r = record();
  EXPECT_TRUE(r.fullscreen);
  EXPECT_EQ((PhysicalSize{r.width, r.height}), (PhysicalSize{1000, 700}));
  EXPECT_EQ((PhysicalPosition{r.x, r.y}), (PhysicalPosition{120, 130}));
  EXPECT_EQ((PhysicalPosition{r.prev_x, r.prev_y}),
            (PhysicalPosition{before.prev_x, before.prev_y}));
  exit();
  auto written = read_window_state_file(file());
  ASSERT_TRUE(written) << written.error().message;
  r = written->at("main");
  EXPECT_TRUE(r.fullscreen);
  EXPECT_EQ((PhysicalSize{r.width, r.height}), (PhysicalSize{1000, 700}));
  EXPECT_EQ((PhysicalPosition{r.x, r.y}), (PhysicalPosition{120, 130}));
  // The monitor it filled, to come back full screen on.
  ASSERT_TRUE(r.monitor.has_value());
  EXPECT_EQ(r.monitor->width, 1920u);
}

TEST_F(WindowStateComponentTest, ResizeCountsAsMaximizedOnlyForAFramedResizableWindow) {
  struct Case {
    const char* name;
    bool decorated, resizable, maximized;
    const char* failing;  // a query that fails, or nullptr
    bool stored;
  };
  const Case cases[] = {
      {"normal window", true, true, false, nullptr, true},
      {"maximized framed resizable window", true, true, true, nullptr, false},
      {"maximized frameless window", false, true, true, nullptr, true},
      {"maximized fixed-size window", true, false, true, nullptr, true},
      {"failing maximized query counts as not maximized", true, true, true, "is_maximized", true},
      {"failing minimized query counts as not minimized", true, true, false, "is_minimized", true},
  };
  FakeWindow* w = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->clear_failures();
    ASSERT_TRUE(w->unmaximize());
    ASSERT_TRUE(w->set_decorations(c.decorated));
    w->set_resizable(c.resizable);
    if (c.maximized) {
      ASSERT_TRUE(w->maximize());
    }
    if (c.failing) w->fail(c.failing, "query failed");
    uint32_t before = record().width;
    m_runtime.emit_window_event(platform::WindowEventKind::Resized, "main", {before + 1, 500});
    EXPECT_EQ(record().width, c.stored ? before + 1 : before);
  }
}

TEST_F(WindowStateComponentTest, MovesCausedByARestoreAreNotRecorded) {
  FakeWindow* w = start();
  const WindowStateRecord saved{800, 600, 100, 200, 7, 8, false, true, true, false};
  auto store = m_component->store();
  {
    std::lock_guard lock(store->lock);
    store->records["main"] = saved;
  }
  // The fake reports the restore's own move and resize at once, on this thread, while
  // the restore holds its lock; recording them would overwrite prev_x / prev_y.
  ASSERT_TRUE(apply_window_state(*store, *w, kDefaultFlags));
  EXPECT_EQ(w->position(), (PhysicalPosition{100, 200}));
  EXPECT_EQ(record(), saved);
}

// The GTK backend reports a window's place and size from a job on the main loop, once
// the window is shown: after the restore that put it there has returned and freed its
// lock. Launches that leave the window where it was restored must write back the
// record they read, prev_x / prev_y included; a move the user makes afterwards still
// counts as one.
TEST_F(WindowStateComponentTest, LaunchesThatDoNotMoveTheWindowKeepTheRecord) {
  struct Case {
    const char* name;
    FakeRuntime::EventDelivery delivery;
    WindowStateRecord saved;
  };
  const WindowStateRecord normal{800, 600, 100, 200, 7, 8, false, true, true, false};
  const WindowStateRecord maximized{800, 600, 0, 0, 300, 250, true, true, true, false};
  const Case cases[] = {
      {"reported later, normal", FakeRuntime::EventDelivery::Queued, normal},
      {"reported later, maximized", FakeRuntime::EventDelivery::Queued, maximized},
      {"reported at once, normal", FakeRuntime::EventDelivery::Immediate, normal},
      {"reported at once, maximized", FakeRuntime::EventDelivery::Immediate, maximized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowStateMap saved;
    saved["main"] = c.saved;
    write_state(saved);
    for (int launch = 0; launch < 2; ++launch) {
      SCOPED_TRACE("launch " + std::to_string(launch));
      FakeRuntime runtime;
      runtime.set_event_delivery(c.delivery);
      FakeWindow* w = launch_on(runtime);
      EXPECT_EQ(w->maximized(), c.saved.maximized);
      EXPECT_EQ(record(), c.saved);
      runtime.request_exit(0);
      EXPECT_EQ(read_file(file()), serialize_window_state(saved));
    }
    if (c.saved.maximized) continue;
    FakeRuntime runtime;
    runtime.set_event_delivery(c.delivery);
    FakeWindow* w = launch_on(runtime);
    w->user_move({120, 130});
    runtime.drain();
    WindowStateRecord r = record();
    EXPECT_EQ((PhysicalPosition{r.prev_x, r.prev_y}), (PhysicalPosition{100, 200}));
    EXPECT_EQ((PhysicalPosition{r.x, r.y}), (PhysicalPosition{120, 130}));
  }
}

// Closing the window only hides it, and an X window manager forgets a hidden window's
// maximized state. Quitting, or answering "Restart" to the update prompt (the exit is
// then requested from the update thread), while the window is hidden must write the
// state the user left the window in, and the next launch must bring it back so.
TEST_F(WindowStateComponentTest, AHiddenWindowIsWrittenAsTheUserLeftIt) {
  enum class Hide { Close, HideMenu };
  enum class Exit { Quit, RestartFromAnotherThread };
  struct Case {
    const char* name;
    Hide hide;
    Exit exit;
  };
  const Case cases[] = {
      {"closed, then quit", Hide::Close, Exit::Quit},
      {"closed, then Restart", Hide::Close, Exit::RestartFromAnotherThread},
      {"hidden with the Hide menu item, then quit", Hide::HideMenu, Exit::Quit},
      {"hidden with the Hide menu item, then Restart", Hide::HideMenu,
       Exit::RestartFromAnotherThread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_dir);
    {
      FakeRuntime runtime;
      runtime.set_event_delivery(FakeRuntime::EventDelivery::Queued);
      FakeWindow* w = launch_on(runtime);
      // The lifecycle's answer to a close: prevent it and hide the window.
      runtime.set_event_handler([this, w](platform::AppEvent& e) {
        m_component->on_event(e);
        if (e.kind == platform::AppEventKind::Window &&
            e.window.kind == platform::WindowEventKind::CloseRequested) {
          e.prevent_default = true;
          (void)w->hide();
        }
      });
      w->user_move({150, 120});
      w->user_resize({1000, 700});
      runtime.drain();
      ASSERT_TRUE(w->maximize());
      runtime.drain();
      if (c.hide == Hide::Close) {
        EXPECT_FALSE(w->user_close());
      } else {
        ASSERT_TRUE(w->hide());
      }
      runtime.drain();
      ASSERT_FALSE(w->visible());
      if (c.exit == Exit::Quit) {
        runtime.request_exit(0);
      } else {
        std::thread update_thread([&runtime] { runtime.request_exit(0); });
        update_thread.join();
        runtime.drain();
      }
      ASSERT_TRUE(runtime.exited());
    }
    auto written = parse_window_state(read_file(file()));
    ASSERT_TRUE(written) << read_file(file());
    EXPECT_EQ(written->at("main"),
              (WindowStateRecord{1000, 700, 0, 0, 150, 120, true, true, true, false}));

    FakeRuntime runtime;
    runtime.set_event_delivery(FakeRuntime::EventDelivery::Queued);
    FakeWindow* w = launch_on(runtime);
    EXPECT_TRUE(w->maximized());
    ASSERT_TRUE(w->unmaximize());
    EXPECT_EQ(w->position(), (PhysicalPosition{150, 120}));
    EXPECT_EQ(w->size(), (PhysicalSize{1000, 700}));
  }
}

// Window systems report geometry changes after the fact: the restore lock is free by
// then. A maximized record must still come out of it as it went in.
TEST_F(WindowStateComponentTest, MaximizedRestoreSurvivesLateEvents) {
  m_runtime.set_event_delivery(FakeRuntime::EventDelivery::Queued);
  WindowStateMap saved;
  saved["main"] = {800, 600, 0, 0, 300, 250, true, true, true, false};
  write_state(saved);
  FakeWindow* w = start();
  m_runtime.drain();
  EXPECT_TRUE(w->maximized());
  exit();
  EXPECT_EQ(read_file(file()), serialize_window_state(saved));

  ASSERT_TRUE(w->unmaximize());
  EXPECT_EQ(w->position(), (PhysicalPosition{300, 250}));
  EXPECT_EQ(w->size(), (PhysicalSize{800, 600}));
}

// An X window restored maximized is hidden while the restore runs and reports nothing
// then; once shown it reports where the window manager put it, maximized, as a move. The
// place it came back to from before (prev_x / prev_y) must survive that, and later
// launches, and still follow the user's own maximize afterwards.
TEST_F(WindowStateComponentTest, ARestoredMaximizedWindowKeepsThePlaceItCameBackTo) {
  struct Case {
    const char* name;
    std::vector<PhysicalPosition> reported;  // moves reported once the window is shown
  };
  const Case cases[] = {
      {"where it was maximized before", {{0, 0}}},
      {"maximized elsewhere (a panel moved)", {{0, 30}}},
      {"first at its place, then maximized", {{300, 250}, {0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowStateMap saved;
    saved["main"] = {800, 600, 0, 0, 300, 250, true, true, true, false};
    write_state(saved);
    // Two launches that leave the window maximized, then one that restores it.
    for (int launch = 0; launch < 2; ++launch) {
      SCOPED_TRACE("launch " + std::to_string(launch));
      FakeRuntime runtime;
      FakeWindow* w = start_on(runtime);
      ASSERT_TRUE(w->maximized());
      for (PhysicalPosition p : c.reported) {
        runtime.emit_window_event(platform::WindowEventKind::Moved, "main", {}, p);
      }
      WindowStateRecord r = record();
      EXPECT_EQ((PhysicalPosition{r.prev_x, r.prev_y}), (PhysicalPosition{300, 250}));
      EXPECT_EQ((PhysicalPosition{r.x, r.y}), c.reported.back());
      runtime.request_exit(0);
    }
    FakeRuntime runtime;
    FakeWindow* w = start_on(runtime);
    ASSERT_TRUE(w->unmaximize());
    EXPECT_EQ(w->position(), (PhysicalPosition{300, 250}));
    EXPECT_EQ(w->size(), (PhysicalSize{800, 600}));
    // The user's own maximize still records the place it leaves.
    w->user_move({320, 260});
    ASSERT_TRUE(w->maximize());
    WindowStateRecord r = record();
    EXPECT_EQ((PhysicalPosition{r.prev_x, r.prev_y}), (PhysicalPosition{320, 260}));
    runtime.request_exit(0);
  }
}

TEST_F(WindowStateComponentTest, CloseRequestCapturesWithoutWriting) {
  FakeWindow* w = start();
  // Geometry that changed with no event (the fake's setters emit none).
  w->set_state_position({42, 43});
  w->set_state_size({900, 500});
  m_runtime.set_event_handler([this](platform::AppEvent& e) {
    m_component->on_event(e);
    if (e.window.kind == platform::WindowEventKind::CloseRequested) e.prevent_default = true;
  });
  EXPECT_FALSE(w->user_close());
  WindowStateRecord r = record();
  EXPECT_EQ((PhysicalPosition{r.x, r.y}), (PhysicalPosition{42, 43}));
  EXPECT_EQ((PhysicalSize{r.width, r.height}), (PhysicalSize{900, 500}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WindowStateComponentTest, ExitCarriesOverRecordsOfOtherLabels) {
  WindowStateMap saved;
  saved["main"] = {800, 600, 100, 200, 7, 8, false, true, true, false};
  saved["settings"] = {300, 200, -50, 4000, 1, 2, true, false, false, true};
  write_state(saved);
  FakeWindow* w = start();
  w->user_move({110, 210});
  exit();
  auto written = parse_window_state(read_file(file()));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->at("settings"), saved["settings"]);
  EXPECT_EQ(written->at("main"),
            (WindowStateRecord{800, 600, 110, 210, 100, 200, false, true, true, false}));
}

TEST_F(WindowStateComponentTest, MalformedFileIsIgnoredThenReplaced) {
  fs::create_directories(m_dir);
  std::ofstream(file()) << R"({"main": {"width": 800}} trailing)";
  FakeWindow* w = start();
  EXPECT_TRUE(w->actions().empty()) << "nothing applied from a bad file";
  exit();
  auto written = parse_window_state(read_file(file()));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->at("main").width, w->size().width);
}

TEST_F(WindowStateComponentTest, FailedCaptureAtExitKeepsTheOldFile) {
  WindowStateMap saved;
  saved["main"] = {800, 600, 100, 200, 7, 8, false, true, true, false};
  write_state(saved);
  std::string before = read_file(file());
  FakeWindow* w = start();
  w->user_move({1, 1});
  w->fail("outer_position", "lost the window");
  exit();
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(WindowStateComponentTest, ExitCreatesMissingFolders) {
  ASSERT_FALSE(fs::exists(m_dir.parent_path()));
  start();
  exit();
  EXPECT_TRUE(fs::exists(file()));
}

// --- The page commands ------------------------------------------------------------

class RecordingResponder : public bridge::Responder {
 public:
  void respond(bridge::Response response) override {
    std::lock_guard lock(m_mutex);
    ++m_count;
    if (!m_response) m_response = std::move(response);
  }
  std::optional<bridge::Response> response() {
    std::lock_guard lock(m_mutex);
    return m_response;
  }
  int count() {
    std::lock_guard lock(m_mutex);
    return m_count;
  }

 private:
  std::mutex m_mutex;
  std::optional<bridge::Response> m_response;
  int m_count = 0;
};

class WindowStateCommandsTest : public WindowStateComponentTest {
 protected:
  // Calls a command and runs the main loop until it answers.
  bridge::Response call(WindowStateModule& module, std::string command, bridge::Body body) {
    auto responder = std::make_shared<RecordingResponder>();
    bridge::Invocation inv;
    inv.command = std::move(command);
    inv.body = std::move(body);
    inv.responder = responder;
    inv.workers = m_pool;
    module.invoke(std::move(inv));
    bool answered =
        m_runtime.drain_until([&] { return responder->count() > 0; }, std::chrono::seconds(10));
    EXPECT_TRUE(answered);
    EXPECT_LE(responder->count(), 1);
    return responder->response().value_or(bridge::Response::error("no answer"));
  }
  std::shared_ptr<WindowStateModule> module() {
    // Share the fixture's component without owning it.
    auto alias =
        std::shared_ptr<const WindowStateComponent>(std::shared_ptr<void>(), m_component.get());
    return std::make_shared<WindowStateModule>(alias, detached_thread_runner());
  }
  bridge::WorkerPool* m_pool = nullptr;  // null: the module's own runner
};

TEST_F(WindowStateCommandsTest, AnswersAndErrors) {
  using nlohmann::json;
  FakeWindow* w = start();
  auto m = module();
  auto err = [](std::string text) { return bridge::Response::error(text).body; };
  struct Case {
    const char* name;
    const char* command;
    bridge::Body body;
    bridge::Response::Kind kind;
    std::string body_text;
  };
  const Case cases[] = {
      {"filename", "filename", json::object(), bridge::Response::Kind::Json,
       "\".window-state.json\""},
      {"save with flags 64", "save_window_state", json{{"flags", 64}},
       bridge::Response::Kind::Error, err("Invalid state flags bits: 64")},
      {"restore with flags 64", "restore_state", json{{"label", "main"}, {"flags", 64}},
       bridge::Response::Kind::Error, err("Invalid state flags bits: 64")},
      {"restore an unknown label", "restore_state", json{{"label", "x"}},
       bridge::Response::Kind::Error, err("Couldn't find window with label: x")},
      {"restore without a label", "restore_state", json::object(), bridge::Response::Kind::Error,
       err("command restore_state missing required key label")},
      {"flags of the wrong type", "save_window_state", json{{"flags", "1"}},
       bridge::Response::Kind::Error,
       err("invalid args `flags` for command `save_window_state`: expected an unsigned 32-bit "
           "integer, got a string")},
      {"flags above u32", "save_window_state", json{{"flags", 4294967296ull}},
       bridge::Response::Kind::Error,
       err("invalid args `flags` for command `save_window_state`: expected an unsigned 32-bit "
           "integer, got an "
           "unsigned integer")},
      {"bytes payload", "save_window_state", std::string("\x01\x02"), bridge::Response::Kind::Error,
       err("command save_window_state expected a value for key flags but the IPC call used a bytes "
           "payload")},
      {"restore main", "restore_state", json{{"label", "main"}, {"flags", 63}},
       bridge::Response::Kind::Json, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge::Response r = call(*m, c.command, c.body);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.body, c.body_text);
  }
  EXPECT_FALSE(fs::exists(file())) << "no case above may write the file";

  // A save writes the file with the flags given: with size only, the moved position is
  // not taken.
  w->user_move({400, 300});
  w->set_state_size({1234, 567});
  bridge::Response saved = call(*m, "save_window_state", json{{"flags", kStateSize}});
  EXPECT_EQ(saved.body, "null");
  auto written = parse_window_state(read_file(file()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("main").width, 1234u);
  EXPECT_EQ(written->at("main").x, 400)
      << "the Moved event recorded it; the save did not measure it";

  // Windows were touched on the main thread only.
  EXPECT_EQ(m_runtime.thread_violations(), 0);
}

TEST_F(WindowStateCommandsTest, RestoreAppliesTheStoredRecord) {
  using nlohmann::json;
  FakeWindow* w = start();
  {
    auto store = m_component->store();
    std::lock_guard lock(store->lock);
    store->records["main"] = {700, 500, 60, 70, 0, 0, false, true, true, false};
  }
  w->clear_calls();
  // Through the bridge's worker pool, as calls from pages come.
  bridge::WorkerPool pool(2);
  m_pool = &pool;
  EXPECT_EQ(call(*module(), "restore_state", json{{"label", "main"}, {"flags", kStateSize}}).body,
            "null");
  EXPECT_EQ(w->actions(), (Actions{"set_inner_size 700 500"}));
  EXPECT_EQ(m_runtime.thread_violations(), 0);
}

TEST_F(WindowStateCommandsTest, EndedLoopGivesAnErrorNotAHang) {
  start();
  m_runtime.stop_accepting_jobs();
  bridge::Response r = call(*module(), "restore_state", nlohmann::json{{"label", "main"}});
  EXPECT_EQ(r.kind, bridge::Response::Kind::Error);
  EXPECT_EQ(r.body, bridge::Response::error("the event loop has ended").body);
}

}  // namespace
}  // namespace quenlo::window_state
