// The program's window and lifecycle, end to end: the real program under Xvfb against the
// demo service, driven by keys the way a person would.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

// The test page's top band (tools/demo/pages/test/spine.html).
const Rgb kTopbar{200, 40, 160};

class SpineTest : public E2ETest {
 protected:
  SpineTest() { m_setup.demo.start_page = "test/spine.html"; }
};

TEST_F(SpineTest, OpensOnTheStartPageWithThePageUnderTheWindowButtons) {
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();

  nlohmann::json loaded = demo().report_json("loaded");
  EXPECT_EQ(loaded["href"], demo().base_url() + "/");
  EXPECT_EQ(loaded["width"], 1440);
  EXPECT_EQ(loaded["height"], 900);

  // The rail rule is in force before the page's own first script runs.
  auto rail = demo().report("rail-first-script");
  ASSERT_TRUE(rail);
  EXPECT_EQ(rail->body, "64px");

  // Without a compositor GTK draws a thin resize frame around a window that draws its own
  // title area; the page must fill everything inside it. A title bar above the page would
  // make the window taller than the page by more than the frame.
  auto content = display().content_geometry(*window);
  ASSERT_TRUE(content) << content.error();
  int frame = (content->width - 1440) / 2;
  EXPECT_GE(frame, 0);
  EXPECT_LE(frame, 8);
  EXPECT_EQ(content->width, 1440 + 2 * frame);
  EXPECT_EQ(content->height, 900 + 2 * frame) << "something is drawn above or below the page";

  auto shot = screenshot("window", *window);
  ASSERT_TRUE(shot) << shot.error();
  Extents margin = display().frame_extents(*window);
  // Page coordinates to screenshot coordinates.
  auto at = [&](int x, int y) { return shot->at(margin.left + frame + x, margin.top + frame + y); };
  // The page reaches the top of the window: its band shows all around the window buttons
  // at 20, 24, where a title bar would otherwise be drawn.
  struct Probe {
    int x, y;
  };
  constexpr Probe kAroundButtons[] = {{0, 0},   {12, 12},  {30, 2},  {12, 34}, {60, 8},
                                      {12, 58}, {140, 30}, {700, 0}, {1439, 0}};
  for (const Probe& p : kAroundButtons) {
    SCOPED_TRACE(testing::Message() << "page point " << p.x << "," << p.y);
    EXPECT_TRUE(at(p.x, p.y).near(kTopbar)) << at(p.x, p.y);
  }
  // ...and the buttons themselves are drawn over it.
  int not_band = 0;
  for (int y = 24; y < 48; ++y) {
    for (int x = 20; x < 100; ++x) not_band += at(x, y).near(kTopbar, 40) ? 0 : 1;
  }
  EXPECT_GT(not_band, 50) << "no window buttons over the page at 20, 24";
}

TEST_F(SpineTest, CloseHidesReopenShowsTheSamePageAndQuitExitsZero) {
  Process* app = launch();
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error() << app->stderr_text();
  nlohmann::json loaded = demo().report_json("loaded");
  ASSERT_TRUE(loaded.is_object()) << "the start page did not load";

  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone()) << "Ctrl-W left the window on screen";
  EXPECT_FALSE(app->wait(1s)) << "closing the window ended the program";

  auto before = demo().report("state");
  ASSERT_TRUE(before && before->json().is_object()) << "the page reports no state";
  // Launching the program again while it runs brings the one window back.
  Process* second = launch();
  ASSERT_NE(second, nullptr);
  auto shown = display().wait_for_window();
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, *window) << "a new window instead of the hidden one";
  EXPECT_EQ(second->wait(kExitTimeout), 0) << second->stderr_text();
  ASSERT_TRUE(app->running());

  // Same document, script state still counting, nothing fetched again.
  nlohmann::json after = demo().report_json("state", kReportTimeout, before->count);
  ASSERT_TRUE(after.is_object()) << "the page reported no state after it was shown again";
  EXPECT_EQ(after["loadId"], loaded["loadId"]) << "the page was reloaded";
  EXPECT_GT(after["ticks"].get<int>(), before->json()["ticks"].get<int>());
  EXPECT_EQ(demo().count_requests("GET", "/"), 1);
  ASSERT_TRUE(screenshot("reopened", *shown));

  ASSERT_TRUE(display().activate(*shown));
  ASSERT_TRUE(display().key("ctrl+q"));
  EXPECT_EQ(app->wait(kExitTimeout), 0);
}

TEST_F(SpineTest, CtrlRReloadsWhileItsShiftAndAltFormsDoNot) {
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();
  nlohmann::json first = demo().report_json("loaded");
  ASSERT_TRUE(display().activate(*window));

  struct Case {
    const char* keys;
    const char* key;
  };
  constexpr Case kIgnored[] = {{"ctrl+shift+r", "R"}, {"ctrl+alt+r", "r"}};
  int key_reports = 0;
  for (const Case& c : kIgnored) {
    SCOPED_TRACE(c.keys);
    ASSERT_TRUE(display().key(c.keys));
    auto report = demo().report("key", kReportTimeout, key_reports);
    ASSERT_TRUE(report) << "the page never saw the key";
    key_reports = report->count;
    nlohmann::json key = report->json();
    EXPECT_EQ(key["key"], c.key);
    EXPECT_EQ(key["defaultPrevented"], false) << "the program acted on the key";
  }
  EXPECT_FALSE(demo().report("loaded", 1500ms, 1)) << "the page was reloaded";

  ASSERT_TRUE(display().key("ctrl+r"));
  nlohmann::json reloaded = demo().report_json("loaded", kReportTimeout, 1);
  ASSERT_TRUE(reloaded.is_object()) << "Ctrl-R did not reload";
  EXPECT_NE(reloaded["loadId"], first["loadId"]);
  EXPECT_EQ(demo().count_requests("GET", "/"), 2);
}

class SpineWithoutDisplayTest : public E2ETest {
 protected:
  SpineWithoutDisplayTest() {
    m_setup.start_display = false;
    m_setup.start_demo = false;
  }
};

TEST_F(SpineWithoutDisplayTest, ExitsWith101AndOneLineSayingWhy) {
  LaunchOptions options;
  options.with_display = false;
  Process* app = launch(options);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->wait(kExitTimeout), 101);
  std::string err = app->stderr_text();
  EXPECT_EQ(err.rfind("Quenlo failed to start: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(app->stdout_text(), "");
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// The program's style is the engine's user style sheet: a page sees no sheet it did not
// add (neither adopted nor in document.styleSheets), its own list of adopted sheets
// leaves the rail rule in force, and the page's own !important rule does not undo it
// (test/style/sheets.html).
class PageStyleTest : public E2ETest {
 protected:
  PageStyleTest() { m_setup.demo.start_page = "test/style/sheets.html"; }
};

TEST_F(PageStyleTest, TheRailRuleIsNoneOfThePagesSheets) {
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();
  const nlohmann::json loaded = demo().report_json("loaded");
  ASSERT_TRUE(loaded.is_object());
  EXPECT_EQ(loaded["atStart"]["adopted"], 0) << loaded.dump();
  EXPECT_EQ(loaded["atStart"]["sheets"], 0) << loaded.dump();
  EXPECT_EQ(loaded["sheets"], 1) << loaded.dump();
  EXPECT_EQ(loaded["before"], "64px") << loaded.dump();
  EXPECT_EQ(loaded["after"], "64px") << "the page's own sheets dropped the rail rule";
  EXPECT_EQ(loaded["color"], "rgb(1, 2, 3)") << "the page's own adopted sheet is not in force";
}

}  // namespace
}  // namespace quenlo::e2e
