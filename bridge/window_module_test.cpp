/*
 * Runs the window module against fake windows and checks both its answers and what it did to them.
 * The fixture creates the windows "main" and "other", and call() sends a command as if from a page
 * in "main" and returns the captured answer. The tests then compare that answer with the state or
 * the recorded actions of both windows, so an action on the wrong window shows up too.
 */
#include "bridge/window_module.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/fake_platform.h"

namespace quenlo::bridge {
namespace {

using quenlo::testing::FakeRuntime;
using quenlo::testing::FakeWindow;

// Keeps the latest answer; the optional stays empty until one arrives, which lets call() notice a
// command that never answered.
class Capture final : public Responder {
 public:
  void respond(Response r) override { response = std::move(r); }
  std::optional<Response> response;
};

struct WindowModuleTest : ::testing::Test {
  WindowModuleTest() {
    runtime.become_main_thread();
    for (const char* label : {"main", "other"}) {
      platform::WindowConfig config;
      config.label = label;
      config.webview.label = label;
      runtime.create_window(config).value();
    }
    main = runtime.fake_window("main");
    other = runtime.fake_window("other");
    // Drops whatever creating the windows recorded, so the tests see only the actions of their own
    // commands.
    main->clear_calls();
    other->clear_calls();
  }

  Response call(const std::string& command, Body body = nlohmann::json::object()) {
    auto capture = std::make_shared<Capture>();
    // The module answers before invoke() returns, so the capture can be read straight away.
    module.invoke(Invocation{command, std::move(body), main, &main->webview(), capture, nullptr});
    EXPECT_TRUE(capture->response) << "no answer";
    return capture->response.value_or(Response{});
  }

  FakeRuntime runtime;
  FakeWindow* main = nullptr;
  FakeWindow* other = nullptr;
  // Built before the constructor's body creates the windows, which works because the lookup asks
  // `runtime` anew at each call.
  WindowModule module{
      [this](std::string_view label) { return runtime.window(std::string(label)); }};
};

TEST_F(WindowModuleTest, ToggleMaximizeFollowsTheWindowsAbilities) {
  struct Case {
    bool resizable, maximizable, maximized;
    bool maximized_after;
  };
  const Case cases[] = {
      {true, true, false, true},    // maximizes
      {true, true, true, false},    // restores
      {true, false, true, false},   // restores even when it could not maximize
      {true, false, false, false},  // cannot maximize: left alone
      {false, true, false, false},  // not resizable: left alone
      {false, true, true, true},    // not resizable: left alone, even when maximized
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "resizable " << c.resizable << " maximizable "
                                      << c.maximizable << " maximized " << c.maximized);
    // The starting state is set while the window is resizable, and the case's limits are applied
    // afterwards. The maximizable flag still holds the previous case's value at this point, so the
    // order of the table matters.
    main->set_resizable(true);
    (void)(c.maximized ? main->maximize() : main->unmaximize());
    main->set_resizable(c.resizable);
    main->set_maximizable(c.maximizable);
    const Response response = call("internal_toggle_maximize");
    EXPECT_EQ(response.kind, Response::Kind::Json);
    EXPECT_EQ(response.body, "null");
    EXPECT_EQ(main->maximized(), c.maximized_after);
  }
}

TEST_F(WindowModuleTest, StartDraggingMovesTheChosenWindow) {
  EXPECT_EQ(call("start_dragging").body, "null");
  EXPECT_EQ(main->actions(), std::vector<std::string>{"start_dragging"});

  // An empty label is the calling window; another label picks that window.
  main->clear_calls();
  EXPECT_EQ(call("start_dragging", nlohmann::json{{"label", ""}}).body, "null");
  EXPECT_EQ(call("start_dragging", nlohmann::json{{"label", "other"}}).body, "null");
  // One action each: the empty label went to "main" and the named one only to "other".
  EXPECT_EQ(main->actions().size(), 1u);
  EXPECT_EQ(other->actions(), std::vector<std::string>{"start_dragging"});
}

TEST_F(WindowModuleTest, ArgumentFailures) {
  struct Case {
    const char* name;
    Body body;
    std::string error;  // JSON text of the rejection value
  };
  // A bytes payload has no named values, so reading even an optional label from it is an error,
  // not an absent label.
  const Case cases[] = {
      {"unknown label", nlohmann::json{{"label", "nowhere"}}, "\"window not found\""},
      {"bytes payload", std::string("\x01\x02"),
       "\"command start_dragging expected a value for key label but the IPC call used a bytes "
       "payload\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = call("start_dragging", c.body);
    EXPECT_EQ(response.kind, Response::Kind::Error);
    EXPECT_EQ(response.body, c.error);
  }
  const Response wrong_type = call("start_dragging", nlohmann::json{{"label", 5}});
  EXPECT_EQ(wrong_type.kind, Response::Kind::Error);
  // rfind from position 0 tests for a prefix; the detail after the colon is left open.
  EXPECT_EQ(wrong_type.body.rfind("\"invalid args `label` for command `start_dragging`: ", 0), 0u)
      << wrong_type.body;
  // Every rejected call must have stopped before reaching a window.
  EXPECT_TRUE(main->actions().empty());
  EXPECT_TRUE(other->actions().empty());
}

// A failure of the window system reaches the page as the call's error.
TEST_F(WindowModuleTest, PlatformFailureIsTheCallsError) {
  // The text must arrive unchanged, apart from the quotes that make it a JSON string.
  main->fail("start_dragging", "no pointer press to drag with");
  const Response response = call("start_dragging");
  EXPECT_EQ(response.kind, Response::Kind::Error);
  EXPECT_EQ(response.body, "\"no pointer press to drag with\"");
}

}  // namespace
}  // namespace quenlo::bridge
