/*
 * Builds the application over a fake runtime and checks what its services, window and handler see
 * from build() to the end of the loop. Most tests prepare a Builder, pass it to a helper that
 * keeps a plain pointer to the fake runtime, post steps to that runtime, and then call run(),
 * which carries them out inside the loop. Order is checked through a shared log that recording
 * services write to, and through the list of actions the fake window keeps. The setup step runs
 * inside run(), so no window exists between build() and run(). The last tests call the update loop
 * and the relaunch filter directly.
 */
#include "app/application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/lifecycle.h"
#include "app/page_script.h"
#include "app/registration.h"
#include "bridge/module.h"
#include "navigation/app_link.h"
#include "tests/fake_platform.h"

namespace quenlo::app {
namespace {

using platform::AppEvent;
using platform::AppEventKind;
using testing::FakeRuntime;
using testing::FakeWindow;

// Gives the log text for an event. An Open event carries its link, and a window event is told
// apart only as a close request or anything else.
std::string kind_name(const AppEvent& event) {
  switch (event.kind) {
    case AppEventKind::Ready:
      return "Ready";
    case AppEventKind::Reopen:
      return "Reopen";
    case AppEventKind::Open:
      return "Open " + event.link;
    case AppEventKind::Window:
      return event.window.kind == platform::WindowEventKind::CloseRequested ? "CloseRequested"
                                                                            : "Window";
    case AppEventKind::ExitRequested:
      return "ExitRequested";
    case AppEventKind::Exit:
      return "Exit";
  }
  // Reached by a kind that has no case above; the log then shows "?" rather than the function
  // ending without a value.
  return "?";
}

// Writes what it sees into a shared log: "init:<name>", "<name>:<event>", "<name>:window".
class RecordingService : public Service {
 public:
  // The log is held by reference, so it must outlive the application that owns this service; the
  // tests declare it before the application.
  RecordingService(std::string name, std::vector<std::string>& log)
      : m_name(std::move(name)), m_log(log) {}
  std::string_view name() const override { return m_name; }
  platform::Status initialize(AppHandle) override {
    // Logged before the failure check, so a service that refuses to start still leaves its "init:"
    // line.
    m_log.push_back("init:" + m_name);
    if (!m_fail.empty()) return platform::fail(m_fail);
    return {};
  }
  std::vector<std::string> page_scripts() const override { return {"/* " + m_name + " */"}; }
  void on_window_created(platform::Window& window) override {
    auto visible = window.is_visible();
    // A window that cannot tell whether it is visible is logged as hidden too, so " shown" appears
    // only on a definite yes.
    m_log.push_back(m_name + ":window " + window.label() +
                    (visible && *visible ? " shown" : " hidden"));
  }
  void on_event(AppEvent& event) override { m_log.push_back(m_name + ":" + kind_name(event)); }
  void fail_with(std::string message) { m_fail = std::move(message); }

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
  std::string m_fail;
};

AppEvent reopen_event() {
  AppEvent event;
  event.kind = AppEventKind::Reopen;
  return event;
}

// What a test holds after a build. The application owns the runtime, so the plain pointer is good
// only while `app` lives.
struct Started {
  std::unique_ptr<Application> app;
  FakeRuntime* runtime = nullptr;
};

// The inputs of the real build with a fixed service host and port, so the expected page addresses
// don't depend on how the tests were configured. Name and version stay those of the build.
ContextInputs test_inputs() {
  ContextInputs inputs = ContextInputs::from_build();
  inputs.service_host = "service.example";
  inputs.service_port = "";
  return inputs;
}

// A setup step like the program's, with an update routine that ends at once.
SetupStep test_setup(std::string host = "service.example", std::string link = "",
                     bool hidden = false) {
  // The update routine returns true, which ends the update loop after one run, and the sleep
  // returns at once, so the loop's thread doesn't hold up a test.
  return make_setup_step({
      .service_host = std::move(host),
      .service_port = "",
      .update = [](AppHandle) { return true; },
      .sleep = [](std::chrono::seconds) {},
      .navigation_handlers = {},
      .web_data_directory = "/nonexistent/webview",
      .web_cache_directory = "",
      .start_hidden = hidden,
      .link = std::move(link),
  });
}

// Builds an application that is expected to start. A failed build is recorded but doesn't stop the
// caller, which gets a null `app`; so callers check `started.app` before they touch the runtime.
Started build_app(Application::Builder builder) {
  auto runtime = std::make_unique<FakeRuntime>();
  // Taken before the runtime is moved into build(), the last moment the test can still reach it by
  // its own pointer.
  FakeRuntime* raw = runtime.get();
  auto context = build_context(test_inputs());
  EXPECT_TRUE(context);
  auto app = std::move(builder).build(std::move(*context), std::move(runtime));
  EXPECT_TRUE(app) << (app ? "" : app.error());
  return {app ? std::move(*app) : nullptr, raw};
}

TEST(ApplicationTest, ServicesStartAndHearEventsInOrderBeforeTheHandler) {
  std::vector<std::string> log;
  Application::Builder builder;
  for (const char* name : {"opener", "dialog", "updater", "window-state"}) {
    builder.service(std::make_unique<RecordingService>(name, log));
  }
  // The setup step makes the window, so the window's log lines come after "setup" and before the
  // first event.
  builder.setup([&](AppHandle app) -> platform::Status {
    log.push_back("setup");
    auto window = application_of(app)->create_window({});
    if (!window) return tl::unexpected(window.error());
    return {};
  });
  auto started = build_app(std::move(builder));
  ASSERT_TRUE(started.app);
  // "setup" is absent here: build() only stores the step, and run() calls it once the loop has
  // started.
  EXPECT_EQ(log, (std::vector<std::string>{"init:opener", "init:dialog", "init:updater",
                                           "init:window-state"}));
  // Drops the four "init:" lines, so the comparison at the end covers just what run() adds.
  log.clear();

  // Queued before the loop exists and carried out inside it, after setup and Ready. The exit
  // request then produces ExitRequested and Exit.
  started.runtime->post([&] {
    started.runtime->dispatch(reopen_event());
    started.runtime->request_exit(0);
  });
  auto code = started.app->run(
      [&](AppHandle, AppEvent& event) { log.push_back("handler:" + kind_name(event)); });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);

  // The full log has 25 lines: "setup", one window line for each of the 4 services, then 4 events
  // with 5 lines each, the 4 services followed by the handler.
  std::vector<std::string> expected = {"setup"};
  // Each service sees a new window before it is shown, in registration order.
  for (const char* name : {"opener", "dialog", "updater", "window-state"}) {
    // The setup step passed an empty config, so "main" is the default label. "hidden" holds
    // although the window is to be visible, because create_window() shows it after the services
    // have been told.
    expected.push_back(std::string(name) + ":window main hidden");
  }
  for (const char* event : {"Ready", "Reopen", "ExitRequested", "Exit"}) {
    for (const char* name : {"opener", "dialog", "updater", "window-state"}) {
      expected.push_back(std::string(name) + ":" + event);
    }
    expected.push_back(std::string("handler:") + event);
  }
  EXPECT_EQ(log, expected);
}

TEST(ApplicationTest, AServiceThatCannotStartStopsTheBuild) {
  std::vector<std::string> log;
  // The failing service is registered second of three, so the test can tell the one that ran
  // before it from the one that must not run after it.
  auto failing = std::make_unique<RecordingService>("dialog", log);
  failing->fail_with("no display for alerts");
  Application::Builder builder;
  builder.service(std::make_unique<RecordingService>("opener", log));
  builder.service(std::move(failing));
  builder.service(std::make_unique<RecordingService>("updater", log));
  auto context = build_context(test_inputs());
  ASSERT_TRUE(context);
  // Calls build() directly, since the helper would record the expected failure as a test failure.
  auto app = std::move(builder).build(std::move(*context), std::make_unique<FakeRuntime>());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "the dialog service could not start: no display for alerts");
  EXPECT_EQ(log, (std::vector<std::string>{"init:opener", "init:dialog"}))
      << "later services are not started";
}

// The program's own start: the real services as register_services lists them and the
// real page bridge, built in the order runtime, page bridge, menu, services.
TEST(ApplicationTest, BuildsTheBridgeThenTheMenuThenTheProgramsServicesInOrder) {
  Application::Builder builder;
  register_services(builder);
  std::vector<std::string> steps;
  std::vector<std::shared_ptr<bridge::Module>> bridge_modules;
  // Wraps the real factory to note when it is called and which modules it gets. "bridge factory"
  // is logged on entry and "page bridge" by the observer after the factory has returned, so the
  // two together show that the step is reported once it is done.
  builder.page_bridge([&, real = page_bridge_factory()](
                          AppHandle app, std::vector<std::shared_ptr<bridge::Module>> modules) {
    steps.push_back("bridge factory");
    // Copies the shared pointers before the vector is moved on, so the test can question the same
    // modules after build() has filled them.
    bridge_modules = modules;
    return real(app, std::move(modules));
  });
  builder.observe_start([&](std::string_view step) { steps.emplace_back(step); });
  auto started = build_app(std::move(builder));
  ASSERT_TRUE(started.app);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"bridge factory", "page bridge", "menu", "service opener",
                                      "service dialog", "service updater", "service window-state",
                                      "service desktop", "service background"}));
  EXPECT_EQ(started.runtime->menus().size(), 7u);

  // The services' commands reach the bridge once their services run.
  std::vector<std::string> names;
  for (const auto& module : bridge_modules) names.emplace_back(module->name());
  EXPECT_EQ(names, (std::vector<std::string>{"opener", "dialog", "updater", "window-state",
                                             "desktop", "background"}));
  // The indexes follow the names just checked: 0 is the opener, 2 the updater and 5 the background
  // service. A change in registration order moves them.
  EXPECT_TRUE(bridge_modules[0]->has_command("open_url"));
  EXPECT_FALSE(bridge_modules[2]->has_command("check")) << "the updater offers no commands";
  // The unread count reaches the program through its own page script, not the bridge.
  for (const char* command : {"set_badge", "setAppBadge", "clear_badge", "badge"}) {
    EXPECT_FALSE(bridge_modules[5]->has_command(command)) << command;
  }
  for (const auto& module : bridge_modules) {
    SCOPED_TRACE(module->name());
    EXPECT_FALSE(module->has_command("no_such_command"));
  }
}

// A service that makes its page module only when it is initialised.
class LateModuleService : public Service {
 public:
  // The module's name is a parameter while the service's name is fixed as "late", so one class
  // serves both the matching and the mismatching case.
  explicit LateModuleService(std::string module_name) : m_module_name(std::move(module_name)) {}
  std::string_view name() const override { return "late"; }
  platform::Status initialize(AppHandle) override {
    m_module = std::make_shared<Module>(m_module_name);
    return {};
  }
  // Null until initialize() has run. build() asks for the module right after a successful
  // initialize(), which is why the order of those two calls matters.
  std::shared_ptr<bridge::Module> bridge_module() override { return m_module; }

 private:
  struct Module : bridge::Module {
    explicit Module(std::string n) : name_(std::move(n)) {}
    std::string_view name() const override { return name_; }
    bool has_command(std::string_view command) const override { return command == "ping"; }
    // Does nothing, as these tests ask only which commands exist.
    void invoke(bridge::Invocation) override {}
    std::string name_;
  };
  std::string m_module_name;
  std::shared_ptr<Module> m_module;
};

TEST(ApplicationTest, AServiceModuleMadeAtInitialisationAnswersThroughTheEarlierBridge) {
  std::shared_ptr<bridge::Module> seen;
  // Starts as true so that the later check for false also proves that the factory ran and asked.
  bool had_command_before_init = true;
  Application::Builder builder;
  builder.service(std::make_unique<LateModuleService>("late"));
  builder.page_bridge([&](AppHandle, std::vector<std::shared_ptr<bridge::Module>> modules)
                          -> tl::expected<PageBridgeHooks, std::string> {
    // Keeps the module the bridge was given, not the one the service makes later. The test then
    // asks this same object before and after initialisation: "ping" is unknown at first and known
    // once build() has put the service's module behind it.
    seen = modules.at(0);
    had_command_before_init = seen->has_command("ping");
    // Empty hooks count as a successful bridge; create_window() skips an `attach` that isn't set.
    return PageBridgeHooks{};
  });
  auto started = build_app(std::move(builder));
  ASSERT_TRUE(started.app);
  EXPECT_FALSE(had_command_before_init);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name(), "late");
  EXPECT_TRUE(seen->has_command("ping"));
  EXPECT_FALSE(seen->has_command("pong"));
}

TEST(ApplicationTest, AServiceModuleUnderAnotherNameStopsTheBuild) {
  Application::Builder builder;
  // The module calls itself "window" and the service "late", so ServiceModule::set() returns false
  // and build() stops after the service has been initialised.
  builder.service(std::make_unique<LateModuleService>("window"));
  // The factory is needed although it does nothing: without one, build() makes no per-service
  // modules and never compares the names.
  builder.page_bridge(
      [](AppHandle, std::vector<std::shared_ptr<bridge::Module>>)
          -> tl::expected<PageBridgeHooks, std::string> { return PageBridgeHooks{}; });
  auto context = build_context(test_inputs());
  ASSERT_TRUE(context);
  auto app = std::move(builder).build(std::move(*context), std::make_unique<FakeRuntime>());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "the late service offers its page commands under another name");
}

TEST(ApplicationTest, InstallsTheMenuWithAboutNameAndVersion) {
  auto started = build_app(Application::Builder{});
  ASSERT_TRUE(started.app);
  ASSERT_EQ(started.runtime->menus().size(), 7u);
  EXPECT_EQ(started.runtime->menus()[0].items[0].label, "About Quenlo");
  // Name and version come from the build's own inputs, so this expectation has to follow a change
  // of version.
  EXPECT_EQ(started.runtime->about().name, "Quenlo");
  EXPECT_EQ(started.runtime->about().version, "1.2.0");
  // With no services registered there are no About lines to show.
  EXPECT_EQ(started.runtime->about().comments, "");
}

// A service's About line (the updater's reason why updates are off) reaches the panel.
TEST(ApplicationTest, AboutShowsTheServicesLines) {
  class LineService : public Service {
   public:
    LineService(std::string name, std::string line)
        : m_name(std::move(name)), m_line(std::move(line)) {}
    std::string_view name() const override { return m_name; }
    std::string about_line() const override { return m_line; }

   private:
    std::string m_name, m_line;
  };
  Application::Builder builder;
  // A service with nothing to say returns an empty line. It must leave no gap: three lines go in,
  // and two come out with a single line break between them.
  builder.service(std::make_unique<LineService>("opener", ""));
  builder.service(
      std::make_unique<LineService>("updater", "Updates come from your package manager"));
  builder.service(std::make_unique<LineService>("other", "Second line"));
  auto started = build_app(std::move(builder));
  ASSERT_TRUE(started.app);
  EXPECT_EQ(started.runtime->about().comments,
            "Updates come from your package manager\nSecond line");
}

TEST(ApplicationTest, MalformedServiceHostFailsSetupWithTheParseError) {
  std::vector<std::string> log;
  Application::Builder builder;
  builder.service(std::make_unique<RecordingService>("window-state", log));
  // The space makes the host unusable, and this shows only when the setup step parses the address;
  // the build itself still succeeds.
  builder.setup(test_setup("exa mple.com"));
  auto started = build_app(std::move(builder));
  ASSERT_TRUE(started.app);
  // Removes "init:window-state", so a line found after run() can only come from the run itself.
  log.clear();
  bool handler_called = false;
  auto result = started.app->run([&](AppHandle, AppEvent&) { handler_called = true; });
  ASSERT_FALSE(result);
  // The expected text is taken from the parser instead of being written out, so the test checks
  // that the message is passed on, not how it is worded.
  auto parse_error = url::parse("https://exa mple.com/");
  ASSERT_FALSE(parse_error);
  EXPECT_EQ(result.error(), "Failed to setup app: " + parse_error.error().message);
  EXPECT_TRUE(started.runtime->all_windows().empty());
  // 101 is what the loop is asked to end with, but run() returns the error text in place of a code
  // when setup failed.
  EXPECT_EQ(started.runtime->exit_requests(), std::vector<int>{101});
  // A start that never completed has nothing to save: no service hears of the exit.
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_FALSE(handler_called);
}

TEST(ApplicationTest, WindowCreationFailureFailsSetup) {
  Application::Builder builder;
  builder.setup(test_setup());
  auto started = build_app(std::move(builder));
  ASSERT_TRUE(started.app);
  // Set between build() and run(), because the window is created by the setup step. The message
  // travels from create_window() through the setup step to run(), which adds the prefix.
  started.runtime->fail_create_window("out of windows");
  auto result = started.app->run(handle_run_event);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to setup app: out of windows");
}

class LifecycleTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can use the application
  // without checking it again.
  void SetUp() override {
    Application::Builder builder;
    builder.service(std::make_unique<RecordingService>("window-state", m_log));
    builder.setup(test_setup());
    m_started = build_app(std::move(builder));
    ASSERT_TRUE(m_started.app);
  }

  // Runs the application with the program's run-event handler; `steps` runs inside the
  // loop, then the program quits.
  void run(const std::function<void(FakeWindow&)>& steps) {
    // Posted before run() but carried out after the setup step, so the main window exists by the
    // time `steps` gets it.
    m_started.runtime->post([&] {
      FakeWindow* window = m_started.runtime->fake_window("main");
      ASSERT_NE(window, nullptr);
      steps(*window);
      m_started.runtime->request_exit(0);
    });
    auto code = m_started.app->run(handle_run_event);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
  }

  // Declared before the application, so it is destroyed after it: the recording service refers to
  // this log.
  std::vector<std::string> m_log;
  Started m_started;
};

TEST_F(LifecycleTest, MainWindowIsCreatedAsSpecified) {
  run([&](FakeWindow& window) {
    // The config as the runtime received it, with the scripts create_window() added, and not as
    // the setup step first wrote it.
    const platform::WindowConfig& config = window.config();
    EXPECT_EQ(config.label, "main");
    EXPECT_EQ(config.title, "Quenlo");
    EXPECT_EQ(config.inner_size.width, 1440);
    EXPECT_EQ(config.inner_size.height, 900);
    EXPECT_EQ(config.min_inner_size.width, 960);
    EXPECT_EQ(config.min_inner_size.height, 600);
    EXPECT_FALSE(config.position) << "centred";
    EXPECT_TRUE(config.resizable);
    EXPECT_EQ(config.webview.url, "https://service.example/");
    EXPECT_EQ(config.webview.data_directory, "/nonexistent/webview");
    // The page script first, then each service's scripts.
    ASSERT_EQ(config.webview.user_scripts.size(), 2u);
    // create_window() appends to the scripts already in the config, so the setup step's own script
    // stays first. There are just two because the fixture installs no page bridge.
    EXPECT_EQ(config.webview.user_scripts[0], page_script());
    EXPECT_EQ(config.webview.user_scripts[1], "/* window-state */");
    // Created hidden so stored geometry applies first, then shown and focused.
    EXPECT_TRUE(window.visible());
    EXPECT_TRUE(window.focused());
    const auto actions = window.actions();
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[0], "show");
    EXPECT_EQ(actions[1], "set_focus");
  });
  EXPECT_EQ(m_log.front(), "init:window-state");
  // Logged while the window was still hidden, although the checks above find it shown: the service
  // was told in between creation and show().
  EXPECT_EQ(m_log[1], "window-state:window main hidden");
}

TEST_F(LifecycleTest, CloseHidesAndReopenShowsThenFocusesTheSamePage) {
  run([&](FakeWindow& window) {
    // An address other than the start page, so that a return to the start page would be noticed.
    window.fake_webview().set_url("https://service.example/inbox?scroll=400");
    // Forgets the "show" and "set_focus" from the window's creation, so the list compared below
    // begins with the close.
    window.clear_calls();
    EXPECT_FALSE(window.user_close()) << "a close request must not close the window";
    EXPECT_FALSE(window.visible());
    EXPECT_FALSE(window.closed());
    // The runtime still knows the same window object, so Reopen brings back the old page and
    // doesn't create a second window.
    EXPECT_EQ(m_started.runtime->window("main"), &window);

    m_started.runtime->dispatch(reopen_event());
    EXPECT_TRUE(window.visible());
    EXPECT_TRUE(window.focused());
    EXPECT_EQ(window.actions(), (std::vector<std::string>{"hide", "show", "set_focus"}));
    // Nothing reloaded: the page is where the user left it.
    EXPECT_EQ(window.fake_webview().url(), "https://service.example/inbox?scroll=400");
    EXPECT_EQ(window.fake_webview().reloads(), 0);
    EXPECT_EQ(window.fake_webview().loaded_urls().size(), 0u);

    // Reopen while visible still brings it forward.
    window.clear_calls();
    m_started.runtime->dispatch(reopen_event());
    EXPECT_EQ(window.actions(), (std::vector<std::string>{"show", "set_focus"}));
  });
}

AppEvent open_event(std::string link) {
  AppEvent event;
  event.kind = AppEventKind::Open;
  event.link = std::move(link);
  return event;
}

// A link from the desktop loads its page into the hidden window, then shows and focuses
// it; a link that names anything but a service page leaves the window exactly as it was.
TEST_F(LifecycleTest, OpenLoadsTheLinksPageThenShowsTheWindowAndRefusesTheRest) {
  run([&](FakeWindow& window) {
    // Hides the window first, so that showing it can only be the link's doing.
    EXPECT_FALSE(window.user_close());
    window.clear_calls();
    // The link names no host. Its path and query are put on the service's address:
    // "/callback?code=abc&state=xyz" becomes a page of service.example.
    m_started.runtime->dispatch(open_event("com.quenlo.desktop:/callback?code=abc&state=xyz"));
    EXPECT_EQ(window.fake_webview().loaded_urls(),
              std::vector<std::string>{"https://service.example/callback?code=abc&state=xyz"});
    EXPECT_EQ(window.actions(), (std::vector<std::string>{"show", "set_focus"}));

    // Links that don't name a service page: some add a host, a user or a port after the scheme,
    // some use another scheme or hold a whole address, and some hide slashes or line breaks behind
    // percent signs.
    const char* hostile[] = {
        "com.quenlo.desktop://other.example/callback",
        "com.quenlo.desktop://user@/callback",
        "com.quenlo.desktop://:8443/callback",
        "javascript:alert(1)",
        "data:text/html,hi",
        "com.quenlo.desktop:https://other.example/",
        "com.quenlo.desktop:/%2F%2Fother.example/",
        "com.quenlo.desktop:/a%0D%0AX: y",
        "",
    };
    // The accepted link above has shown the window, so it is hidden again; a refused link must
    // leave it that way.
    EXPECT_FALSE(window.user_close());
    for (const char* link : hostile) {
      SCOPED_TRACE(link);
      window.clear_calls();
      // The count isn't reset between links or tests, so the check compares it with its value just
      // before the event.
      const int refused = navigation::refused_links();
      m_started.runtime->dispatch(open_event(link));
      // The one address is that of the accepted link; clear_calls() empties the actions but leaves
      // the loaded addresses.
      EXPECT_EQ(window.fake_webview().loaded_urls().size(), 1u);
      // The text after the check is evaluated only when it fails, so front() isn't called on an
      // empty list.
      EXPECT_TRUE(window.actions().empty()) << window.actions().front();
      EXPECT_FALSE(window.visible());
      EXPECT_EQ(navigation::refused_links(), refused + 1);
    }
    EXPECT_EQ(navigation::refused_links_line().rfind("Links refused: ", 0), 0u);
  });
}

// While the page asks something, a link waits for the answer and never gives one: the
// window neither loads nor comes forward until the question is answered, and then shows
// the newest link's page once.
TEST_F(LifecycleTest, OpenWaitsForTheAnswerToAQuestionAndKeepsTheNewestLink) {
  run([&](FakeWindow& window) {
    window.clear_calls();
    // From here until the answer, Open events are held back. The second link replaces the first,
    // so "/first" is never loaded.
    m_started.runtime->ask_question();
    m_started.runtime->dispatch(open_event("com.quenlo.desktop:/first"));
    m_started.runtime->dispatch(open_event("com.quenlo.desktop:/second"));
    EXPECT_TRUE(window.fake_webview().loaded_urls().empty());
    EXPECT_TRUE(window.actions().empty());
    m_started.runtime->answer_question();
    EXPECT_EQ(window.fake_webview().loaded_urls(),
              std::vector<std::string>{"https://service.example/second"});
    // A single show and focus, though two links arrived while the question was open.
    EXPECT_EQ(window.actions(), (std::vector<std::string>{"show", "set_focus"}));
    // The next link, with no question on screen, goes at once.
    m_started.runtime->dispatch(open_event("com.quenlo.desktop:/third"));
    // Only the last address is looked at, as the list still holds "/second" before it.
    EXPECT_EQ(window.fake_webview().loaded_urls().back(), "https://service.example/third");
  });
}

// Started with a link, the window starts on its page, shown even for a start at login;
// started with a refused one, on the start page.
TEST(ApplicationTest, FirstStartWithALinkStartsOnItsPage) {
  struct Case {
    const char* link;
    bool hidden;
    const char* start;
    bool visible;
  };
  // An accepted link wins over `hidden`: "/inbox" with hidden set still starts visible. A refused
  // link counts as no link, so the start page is used and `hidden` alone decides whether the
  // window shows.
  const Case cases[] = {
      {"com.quenlo.desktop:///callback?code=abc#x", false,
       "https://service.example/callback?code=abc#x", true},
      {"com.quenlo.desktop:/inbox", true, "https://service.example/inbox", true},
      {"com.quenlo.desktop://other.example/inbox", false, "https://service.example/", true},
      {"com.quenlo.desktop://other.example/inbox", true, "https://service.example/", false},
      {"", true, "https://service.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Application::Builder builder;
    builder.setup(test_setup("service.example", c.link, c.hidden));
    auto started = build_app(std::move(builder));
    ASSERT_TRUE(started.app);
    started.runtime->post([&] {
      FakeWindow* window = started.runtime->fake_window("main");
      ASSERT_NE(window, nullptr);
      // Compares the address the window was created with, so a start on the start page followed by
      // a second load would not pass.
      EXPECT_EQ(window->config().webview.url, c.start);
      EXPECT_EQ(window->visible(), c.visible);
      started.runtime->request_exit(0);
    });
    auto code = started.app->run(handle_run_event);
    ASSERT_TRUE(code) << code.error();
  }
}

TEST_F(LifecycleTest, ReopenWithoutAWindowDoesNothing) {
  AppHandle handle = m_started.app->handle();
  // The handler is called here without run(), so the test's thread first takes the part of the
  // main thread.
  m_started.runtime->become_main_thread();
  AppEvent reopen = reopen_event();
  handle_run_event(handle, reopen);  // before setup: no window "main" yet
  EXPECT_TRUE(m_started.runtime->all_windows().empty());
}

TEST_F(LifecycleTest, WindowRequestsFromAnotherThreadRunOnTheMainThreadInOrder) {
  run([&](FakeWindow& window) {
    window.clear_calls();
    AppHandle handle = m_started.app->handle();
    // The join means the requests have been made before the next check, so an empty action list
    // shows that they were queued, not that they were late.
    std::thread([handle] {
      handle.hide_window("main");
      handle.show_window("main");
      handle.focus_window("main");
      // A label that belongs to no window must be passed over without stopping the queue.
      handle.hide_window("no-such-window");
    }).join();
    EXPECT_TRUE(window.actions().empty()) << "nothing runs before the loop gets to it";
    m_started.runtime->drain();
    EXPECT_EQ(window.actions(), (std::vector<std::string>{"hide", "show", "set_focus"}));
    EXPECT_EQ(m_started.runtime->thread_violations(), 0);
  });
}

// A thread that finds the loop gone (the updater after "Restart") runs the exit work
// itself, unless the loop already did: the services hear Exit exactly once.
TEST(ApplicationTest, ExitWorkRunsOnceWhetherTheLoopEndedOrNeverRan) {
  // When the loop ran, its own Exit event has set the flag and both calls below return early. When
  // it never ran, the first call delivers Exit and the second finds the flag set. The count is 1
  // either way.
  for (const bool loop_ran : {true, false}) {
    SCOPED_TRACE(loop_ran ? "the loop ended" : "the loop never ran");
    std::vector<std::string> log;
    Application::Builder builder;
    builder.service(std::make_unique<RecordingService>("window-state", log));
    auto started = build_app(std::move(builder));
    ASSERT_TRUE(started.app);
    if (loop_ran) {
      started.runtime->post([&] { started.runtime->request_exit(0); });
      ASSERT_TRUE(started.app->run(handle_run_event));
    }
    // Made from another thread, as the updater would, and joined so that the second call surely
    // comes after it.
    std::thread([handle = started.app->handle()] { handle.run_exit_work(); }).join();
    started.app->handle().run_exit_work();
    EXPECT_EQ(std::count(log.begin(), log.end(), "window-state:Exit"), 1);
  }
}

TEST(UpdateLoopTest, ChecksAtOnceThenEverySixHoursUntilAnUpdateIsKept) {
  std::vector<std::string> calls;
  int runs = 0;
  run_update_loop(
      AppHandle(),
      [&](AppHandle) {
        calls.push_back("update");
        // False three times and true on the fourth run, which gives 4 updates with 3 sleeps
        // between them.
        return ++runs == 4;
      },
      [&](std::chrono::seconds duration) {
        // Records the wait and returns at once; 21600 seconds is 6 × 60 × 60, the six hours. No
        // sleep follows the run that returned true.
        calls.push_back("sleep " + std::to_string(duration.count()));
      });
  EXPECT_EQ(calls, (std::vector<std::string>{"update", "sleep 21600", "update", "sleep 21600",
                                             "update", "sleep 21600", "update"}));
}

TEST(UpdateLoopTest, ARunThatThrowsIsFollowedByTheSleepAndTheNextRun) {
  std::vector<std::string> calls;
  int runs = 0;
  run_update_loop(
      AppHandle(),
      [&](AppHandle) -> bool {
        calls.push_back("update");
        // The exception counts like a run that kept no update: the loop sleeps the usual time and
        // tries again instead of ending its thread.
        if (++runs == 1) throw std::bad_alloc();
        return true;
      },
      [&](std::chrono::seconds duration) {
        calls.push_back("sleep " + std::to_string(duration.count()));
      });
  EXPECT_EQ(calls, (std::vector<std::string>{"update", "sleep 21600", "update"}));
}

TEST(UpdateLoopTest, SetupStartsTheLoopOnItsOwnThread) {
  // Shared and captured by value, so the update routine on the other thread has its own hold on
  // them whatever the test's scope does.
  auto ran_on = std::make_shared<std::atomic<std::thread::id>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Application::Builder builder;
  builder.setup(make_setup_step({
      .service_host = "service.example",
      .service_port = "",
      .update =
          [ran_on, done](AppHandle) {
            // The thread's id is stored before `done`, so whoever reads `done` as true also finds
            // the id in place.
            ran_on->store(std::this_thread::get_id());
            done->store(true);
            return true;
          },
      .sleep = [](std::chrono::seconds) {},
      .navigation_handlers = {},
      .web_data_directory = "",
      .web_cache_directory = "",
  }));
  auto started = build_app(std::move(builder));
  ASSERT_TRUE(started.app);
  started.runtime->post([&] {
    // Keeps the loop working while it waits, for at most 10 seconds, so a routine that never runs
    // fails the test instead of hanging it.
    started.runtime->drain_until([&] { return done->load(); }, std::chrono::seconds(10));
    started.runtime->request_exit(0);
  });
  ASSERT_TRUE(started.app->run(handle_run_event));
  ASSERT_TRUE(done->load());
  // run() was called on this thread, so a different id shows that the setup step didn't run the
  // update loop on the event loop's thread.
  EXPECT_NE(ran_on->load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quenlo::app

namespace quenlo::app {
namespace {

// The relaunch after an update starts the new version shown and on its start page: the
// switch of a start at login and a link the program was started with stay behind.
TEST(RelaunchArgumentsTest, DropTheHiddenSwitchAndLinks) {
  EXPECT_EQ(relaunch_arguments({"--hidden"}), std::vector<std::string>{});
  EXPECT_EQ(relaunch_arguments({"com.quenlo.desktop:/callback?code=abc&state=xyz"}),
            std::vector<std::string>{});
  // The scheme is matched without regard to case, and a link is dropped even when it names another
  // host and would be refused on opening. Arguments that are neither a link nor the hidden switch
  // are kept.
  EXPECT_EQ(relaunch_arguments({"COM.QUENLO.DESKTOP://other.example/", "--hidden", "--other"}),
            std::vector<std::string>{"--other"});
}

}  // namespace
}  // namespace quenlo::app
