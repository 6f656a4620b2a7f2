// The harness on a real web view: a minimal WebKit program under the harness's display,
// against the demo service. If these fail, the other end-to-end failures say nothing
// about the program.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kTitle[] = "^Quenlo minimal WebKit$";
const Rgb kTopbar{200, 40, 160};  // the test page's top band

class HarnessTest : public E2ETest {
 protected:
  HarnessTest() {
    m_setup.program = binary_dir() / "bin" / "quenlo-minimal-webkit";
    m_setup.demo.start_page = "test/spine.html";
  }
  void SetUp() override {
    if (!fs::exists(m_setup.program)) GTEST_SKIP() << m_setup.program << " is not built";
    E2ETest::SetUp();
  }
};

TEST_F(HarnessTest, DrivesAWebViewAndReadsItsReports) {
  auto window = launch_and_wait_loaded(kTitle);
  ASSERT_TRUE(window) << window.error();

  nlohmann::json loaded = demo().report_json("loaded");
  EXPECT_EQ(loaded["href"], demo().base_url() + "/");
  EXPECT_EQ(loaded["width"], 1440);
  EXPECT_EQ(loaded["height"], 900);
  EXPECT_EQ(demo().count_requests("GET", "/"), 1);
  // Without the program's page script the probe sees no padding: the probe can fail.
  auto rail = demo().report("rail-first-script");
  ASSERT_TRUE(rail);
  EXPECT_EQ(rail->body, "0px");

  auto content = display().content_geometry(*window);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->width, 1440);
  EXPECT_EQ(content->height, 900);

  auto shot = screenshot("window", *window);
  ASSERT_TRUE(shot) << shot.error();
  Extents margin = display().frame_extents(*window);
  EXPECT_TRUE(shot->at(margin.left + 300, margin.top + 10).near(kTopbar))
      << shot->at(margin.left + 300, margin.top + 10);

  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+shift+x"));
  nlohmann::json key = demo().report_json("key");
  EXPECT_EQ(key["key"], "X");
  EXPECT_EQ(key["ctrl"], true);
  EXPECT_EQ(key["shift"], true);
  EXPECT_EQ(key["defaultPrevented"], false);
}

TEST_F(HarnessTest, StoppingTheProgramLeavesNoProcessBehind) {
  Process* app = launch();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window(kTitle));
  ASSERT_TRUE(demo().report("loaded"));
  // The program, its web process and its network process at least.
  std::vector<pid_t> tree = app->tree();
  EXPECT_GE(tree.size(), 3u);

  app->terminate();
  for (pid_t pid : tree) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 10s));
  }
}

}  // namespace
}  // namespace quenlo::e2e
