// The page bridge in the real program: the test page (tools/demo/pages/test/bridge.html)
// calls the bridge at load and on a key, and reports what it received; the harness
// presses, drags and double-clicks in its drag regions, on X11 and on Wayland, and the
// window's place and size are read from the display server, not from the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BridgeE2E : public E2ETest {
 protected:
  BridgeE2E() { m_setup.demo.start_page = "test/bridge.html"; }

  std::string start(const LaunchOptions& options = {}) {
    m_app = launch(options);
    if (m_app == nullptr) return "";
    auto window = display().wait_for_window();
    if (!window) {
      ADD_FAILURE() << window.error() << "\n" << m_app->stderr_text();
      return "";
    }
    if (!demo().report("loaded")) {
      ADD_FAILURE() << "the test page did not load\n" << m_app->stderr_text();
      return "";
    }
    return *window;
  }

  Process* m_app = nullptr;

  Geometry content(const std::string& window) {
    auto g = display().content_geometry(window);
    EXPECT_TRUE(g) << (g ? "" : g.error());
    return g.value_or(Geometry{});
  }

  // Drags from page point (x, y) by (dx, dy) in screen pixels.
  void drag(const std::string& window, int x, int y, int dx, int dy) {
    const Geometry g = content(window);
    auto done = display().drag(g.x + x, g.y + y, g.x + x + dx, g.y + y + dy);
    ASSERT_TRUE(done) << done.error();
  }

  // Waits until the content area sits at (x, y), give or take `slack`; false when it
  // never does.
  ::testing::AssertionResult wait_position(const std::string& window, int x, int y, int slack = 1) {
    Geometry g;
    const bool there = wait_until(
        [&] {
          g = content(window);
          return std::abs(g.x - x) <= slack && std::abs(g.y - y) <= slack;
        },
        10s);
    if (there) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the window is at " << g.x << "," << g.y << ", not " << x << "," << y;
  }

  // The window stays where it is for a while.
  bool stays_at(const std::string& window, const Geometry& where) {
    return !wait_until(
        [&] {
          const Geometry g = content(window);
          return g.x != where.x || g.y != where.y || g.width != where.width ||
                 g.height != where.height;
        },
        1500ms);
  }
};

TEST_F(BridgeE2E, CallsAreAnsweredRefusedOrDropped) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  const Geometry before = content(window);

  json globals = demo().report_json("globals");
  EXPECT_EQ(globals["present"], true);
  EXPECT_EQ(globals["frozen"], true);
  EXPECT_EQ(globals["metadata"]["currentWindow"]["label"], "main");
  EXPECT_EQ(globals["metadata"]["currentWebview"]["label"], "main");

  // A refusal reaches the page as a rejection, carried by a 200 answer marked "error".
  json refusal = demo().report_json("refusal");
  EXPECT_EQ(refusal["ok"], false);
  EXPECT_EQ(refusal["error"], "Command plugin:window-state|filename not allowed by ACL");
  json http = demo().report_json("ipc-plugin_window-state_filename");
  EXPECT_EQ(http["status"], 200);
  EXPECT_EQ(http["result"], "error");
  EXPECT_EQ(http["contentType"], "application/json");
  EXPECT_EQ(http["requestType"], "application/json");
  EXPECT_EQ(http["requestBody"], "{}");

  json no_bar = demo().report_json("no-bar");
  EXPECT_EQ(no_bar["error"], "Command plugin:window not allowed by ACL");

  // A wrong invoke key gets no result on either transport, and nothing happens; the
  // scheme request is answered "dropped" so that the web view lets go of it.
  json wrong = demo().report_json("wrong-key");
  ASSERT_FALSE(wrong.is_null());
  EXPECT_EQ(wrong["messageAnswer"], nullptr);
  EXPECT_EQ(wrong["schemeAnswer"], "status 204 dropped");
  EXPECT_TRUE(stays_at(window, before));
  EXPECT_NE(m_app->stderr_text().find("invoke key"), std::string::npos);

  // Once the scheme fails, calls travel over the message handler and are still refused.
  ASSERT_TRUE(display().activate(window));
  ASSERT_TRUE(display().key("f"));
  json fallback = demo().report_json("fallback");
  EXPECT_EQ(fallback["ok"], false);
  EXPECT_EQ(fallback["error"], "Command plugin:dialog|message not allowed by ACL");
}

// Drags and double clicks, on both display systems.
class DragE2E : public BothBackends<BridgeE2E> {
 protected:
  bool wayland() const { return GetParam() == Backend::Wayland; }
  // How far the window may trail the pointer after a drag of `distance` in the harness's
  // ten steps. An X11 window manager moves the window from the place of the press; a
  // Wayland compositor from where the pointer is when the move starts, which is the first
  // step past the drag threshold.
  int slack(int distance) const { return wayland() ? std::abs(distance) / 10 + 1 : 1; }
};
INSTANTIATE_TEST_SUITE_P(, DragE2E, kBothBackends, backend_test_name);

TEST_P(DragE2E, DragRegionsMoveTheWindow) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  Geometry g = content(window);

  // Plain text in the .topbar: the window follows the pointer.
  drag(window, 450, 30, 150, 100);
  ASSERT_TRUE(wait_position(window, g.x + 150, g.y + 100, slack(150))) << "the window did not move";
  json answer = demo().report_json("ipc-plugin_window_start_dragging");
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["result"], "ok");
  EXPECT_EQ(answer["contentType"], "application/json");
  EXPECT_EQ(answer["body"], "null");
  EXPECT_EQ(answer["requestType"], "application/json");
  EXPECT_EQ(answer["requestBody"], "{}");

  // A button inside the .topbar is the page's: no move, and the page sees the press.
  g = content(window);
  demo().clear_report("presses");
  drag(window, 400 + 260, 32, 120, 80);
  EXPECT_TRUE(stays_at(window, g));
  json presses = demo().report_json("presses");
  ASSERT_TRUE(presses.is_array() && !presses.empty()) << "the page saw no press: " << presses;
  EXPECT_EQ(presses.back()["target"], "button");

  // Outside the .topbar only the top 28 px drag: y 40 does not, y 10 does. (Upwards:
  // the window manager resists moves past the screen's bottom edge.)
  g = content(window);
  drag(window, 200, 40, -100, -60);
  EXPECT_TRUE(stays_at(window, g));
  drag(window, 200, 10, -100, -60);
  EXPECT_TRUE(wait_position(window, g.x - 100, g.y - 60, slack(100)))
      << "the top band did not drag";
}

// A quick press-and-drag: the pointer sets off at once and is far past the drag
// threshold before the page's start_dragging has come back over the bridge. The move
// must still start on the press, which is still held (a Wayland compositor takes a move
// only with the serial of a press still held: the program's own trace shows the one it
// sent), and the window follows the pointer: on X11 from the press's place, so it ends
// under the pointer; on Wayland from where the pointer was when the move started (the
// page's answer takes some tens of milliseconds: the window trails the pointer by the
// way it went meanwhile, and follows it from there).
TEST_P(DragE2E, AQuickPressAndDragMovesTheWindow) {
  LaunchOptions options;
  if (wayland()) options.env_set = {{"WAYLAND_DEBUG", "client"}};
  const std::string window = start(options);
  ASSERT_FALSE(window.empty());
  const Geometry g = content(window);
  // Half the way as a flick straight after the press, the rest at a hand's pace.
  const DragPace flick{0ms, 30ms, 100ms, 5};
  auto done = display().drag(g.x + 450, g.y + 30, g.x + 650, g.y + 130, 10, flick);
  ASSERT_TRUE(done) << done.error();
  if (!wayland()) {
    EXPECT_TRUE(wait_position(window, g.x + 200, g.y + 100)) << "the quick drag was lost";
    return;
  }
  EXPECT_TRUE(wait_until([&] { return content(window).x > g.x + 10; }, 10s))
      << "the window did not follow the pointer: it is at " << content(window).x << ", "
      << "started at " << g.x;
  EXPECT_LE(content(window).x, g.x + 200 + 1) << "the window went past the pointer";
  // wl_pointer@N.button(SERIAL, TIME, 272, 1) is the press; then
  // xdg_toplevel@M.move(wl_seat@K, SERIAL), before any release.
  std::string press;
  std::string move;
  bool released_first = false;
  std::istringstream trace(m_app->stderr_text());
  for (std::string line; std::getline(trace, line) && move.empty();) {
    const auto button = line.find(".button(");
    if (button != std::string::npos && line.find(", 272, 1)") != std::string::npos) {
      press = line.substr(button + 8, line.find(',', button) - button - 8);
    } else if (button != std::string::npos && line.find(", 272, 0)") != std::string::npos) {
      released_first = true;
    } else if (line.find("xdg_toplevel@") != std::string::npos &&
               line.find(".move(") != std::string::npos) {
      move = line.substr(line.rfind(", ") + 2);
      move = move.substr(0, move.find(')'));
    }
  }
  ASSERT_FALSE(move.empty()) << "no move was asked of the compositor";
  EXPECT_EQ(move, press) << "the move did not carry the press's serial";
  EXPECT_FALSE(released_first) << "the move was asked for after the release";
}

// The second double click follows the first within the double-click time, at the same
// place of the page: the window has moved under the pointer in between, so a program
// that counted clicks by their place in the window would see clicks 3 and 4 there and
// not restore. A long double-click time makes that so however slow the machine is.
// sway does not maximize a floating window: there the program's protocol trace shows
// the request it made.
TEST_P(DragE2E, DoubleClickInADragRegionZooms) {
  const fs::path settings = home() / ".config/gtk-3.0/settings.ini";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "[Settings]\ngtk-double-click-time=3000\n";
  LaunchOptions options;
  if (wayland()) options.env_set = {{"WAYLAND_DEBUG", "client"}};
  const std::string window = start(options);
  ASSERT_FALSE(window.empty());
  const Geometry normal = content(window);
  demo().clear_report("presses");

  ASSERT_TRUE(display().click(normal.x + 450, normal.y + 30, 1, 2));
  if (wayland()) {
    EXPECT_TRUE(wait_until(
        [&] { return m_app->stderr_text().find(".set_maximized()") != std::string::npos; }, 10s))
        << "a double click asked for no maximize";
    json presses = demo().report_json("presses");
    ASSERT_TRUE(presses.is_array() && presses.size() == 1u) << presses;
    EXPECT_EQ(presses[0]["detail"], 2) << presses;
    return;
  }
  ASSERT_TRUE(wait_until([&] { return content(window).width > normal.width; }, 10s))
      << "a double click did not maximize";
  const Geometry zoomed = content(window);
  EXPECT_GE(zoomed.width, 1900);

  ASSERT_TRUE(display().click(zoomed.x + 450, zoomed.y + 30, 1, 2));
  ASSERT_TRUE(wait_until(
      [&] {
        const Geometry g = content(window);
        return g.width == normal.width && g.height == normal.height;
      },
      10s))
      << "a second double click did not restore";
  EXPECT_TRUE(wait_position(window, normal.x, normal.y));

  // The page saw two double clicks: the first press of each is taken by the drag
  // handler, the second reaches the page with a click count of 2. The page reports its
  // presses as they happen, the second one perhaps still on its way: wait for it.
  json presses = demo().report_json("presses", kReportTimeout, 1);
  ASSERT_TRUE(presses.is_array()) << presses;
  ASSERT_EQ(presses.size(), 2u) << presses;
  EXPECT_EQ(presses[0]["detail"], 2) << presses;
  EXPECT_EQ(presses[1]["detail"], 2) << presses;
}

// Hostile calls against the real engine: tools/demo/pages/test/bridge_hostile.html runs
// one probe per key and reports what the page saw.
class BridgeHostileE2E : public BridgeE2E {
 protected:
  BridgeHostileE2E() { m_setup.demo.start_page = "test/bridge_hostile.html"; }

  // The resident memory of the program's own process (the UI process, where WebKit keeps
  // the requests a page makes on the "ipc" scheme), in MiB; -1 when unreadable.
  double rss_mib() {
    std::istringstream status(read_text("/proc/" + std::to_string(m_app->pid()) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
  }

  json probe(const std::string& window, const std::string& key, const std::string& report) {
    EXPECT_TRUE(display().activate(window));
    EXPECT_TRUE(display().key(key));
    return demo().report_json(report, 120s);
  }
};

// A wrong key gets no result, but its request must not stay in WebKit: 256 calls of
// 1 MiB each used to add some 256 MiB to the program for the page's whole life. Now each
// fetch gets the "dropped" answer, no promise settles, no callback entry is left behind,
// the bridge stays on the scheme, and the memory goes back.
TEST_F(BridgeHostileE2E, WrongKeyCallsAreReleased) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  const double before = rss_mib();
  ASSERT_GT(before, 0);

  const json calls = probe(window, "m", "wrong-key-calls");
  ASSERT_FALSE(calls.is_null());
  EXPECT_EQ(calls["sent"], 256);
  EXPECT_EQ(calls["dropped"], 256) << calls;
  EXPECT_EQ(calls["failed"], 0) << calls;
  EXPECT_EQ(calls["settled"], 0) << calls;
  EXPECT_EQ(calls["callbacks"], 0) << calls;
  EXPECT_TRUE(calls["afterOverScheme"].get<bool>()) << calls;
  EXPECT_TRUE(calls["after"].is_object()) << calls;

  double after = 0;
  const bool released = wait_until(
      [&] {
        after = rss_mib();
        return after < before + 96;
      },
      20s, 500ms);
  EXPECT_TRUE(released) << "the program grew from " << before << " MiB to " << after << " MiB";
  EXPECT_NE(m_app->stderr_text().find("invoke key"), std::string::npos);
}

// A body one byte over the limit is answered 413 with Access-Control-Allow-Origin, so
// the page reads the refusal (its promise rejects with the reason) instead of taking it
// for a failed scheme, and the next call still travels over the scheme.
TEST_F(BridgeHostileE2E, BodyOverTheLimitIsRefusedOnTheScheme) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  const json result = probe(window, "b", "over-limit");
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["big"], json({{"ok", false}, {"error", "request body too large"}})) << result;
  const json& fetches = result["fetches"];
  ASSERT_EQ(fetches.size(), 2u) << result;
  EXPECT_EQ(fetches[0]["status"], 413) << result;
  EXPECT_FALSE(fetches[0].contains("failed")) << result;
  EXPECT_EQ(fetches[1]["status"], 200) << result;
  EXPECT_TRUE(result["after"].is_object()) << result;
}

// Frames other than the main frame (a same-origin srcdoc frame, a sandboxed one, a data:
// frame) find no message handler to post to, even holding the right key and callback
// ids of the main page: nothing they send is taken as the main page's. The main page's
// own fallback message is answered.
TEST_F(BridgeHostileE2E, OtherFramesCannotPostToTheMessageHandler) {
  const std::string window = start();
  ASSERT_FALSE(window.empty());
  const json result = probe(window, "i", "frames");
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["ready"], 3) << result;
  EXPECT_EQ(result["keyCaptured"], true) << result;
  for (const char* frame : {"srcdoc", "sandboxed", "data"}) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(result["outcomes"][frame], "no handler") << result;
  }
  EXPECT_EQ(result["answers"], json::object()) << result;
  EXPECT_EQ(result["own"], json({{"error", "Command plugin:dialog|message not allowed by ACL"}}))
      << result;
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// A page whose own top-level scripts declare `let ipc`, `function ipc() {}`, `var
// __QUENLO__` and `__QUENLO_IPC__` (test/names/names.html) runs whole, keeps its own
// values under those names, reaches the bridge, and its top bar still drags the window.
class PageNamesE2E : public BridgeE2E {
 protected:
  PageNamesE2E() { m_setup.demo.start_page = "test/names/names.html"; }
};

TEST_F(PageNamesE2E, APageMayUseTheNamesItLikes) {
  m_app = launch();
  ASSERT_NE(m_app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error();
  struct Case {
    const char* which;
  };
  constexpr Case kCases[] = {{"let"}, {"function"}};
  int seen = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.which);
    json got = demo().report_json("names", kReportTimeout, seen++);
    ASSERT_TRUE(got.is_object()) << "the page did not report";
    EXPECT_EQ(got.value("which", ""), c.which);
    EXPECT_EQ(got["errors"], json::array()) << "the page's scripts failed: " << got.dump();
    EXPECT_EQ(got["values"], json({"page", "page", "page"})) << got.dump();
    EXPECT_EQ(got.value("answer", ""), "Command plugin:window-state|filename not allowed by ACL")
        << "the bridge did not answer: " << got.dump();
  }
  const Geometry g = content(*window);
  drag(*window, 450, 30, 150, 100);
  EXPECT_TRUE(wait_position(*window, g.x + 150, g.y + 100)) << "the top bar does not drag";
}

}  // namespace
}  // namespace quenlo::e2e
