#include "desktop/background.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/testing.h"
#include "tests/fake_platform.h"

namespace quenlo::desktop {
namespace {

namespace fs = std::filesystem;
using platform::TrayCommand;
using quenlo::testing::FakeRuntime;
using quenlo::testing::FakeWindow;

constexpr char kPage[] = "https://service.example:8443/inbox";

// The application as the service sees it: the context and the fake runtime.
class TestHost final : public service::Host {
 public:
  TestHost() {
    m_context.package_info.name = "Quenlo";
    m_context.config.identity.identifier = "com.quenlo.desktop";
    m_context.service_origin = *service::ServiceOrigin::create("service.example", 8443);
    m_context.default_window_icon = {2, 1, std::vector<uint8_t>(8, 0xff)};
  }
  const service::AppContext& context() const override { return m_context; }
  platform::Runtime& runtime() override { return m_runtime; }
  void set_restart_on_exit() override {}
  void run_exit_work() override {}
  FakeRuntime& fake() { return m_runtime; }

 private:
  service::AppContext m_context;
  FakeRuntime m_runtime;
};

class BackgroundTest : public ::testing::Test {
 protected:
  BackgroundTest() { m_host.fake().become_main_thread(); }

  // Initialises the service and creates the main window with what it added.
  void start(BackgroundOptions options) {
    m_service = std::make_unique<BackgroundService>(std::move(options));
    ASSERT_TRUE(m_service->initialize(service::AppHandle(&m_host)));
    platform::WindowConfig config;
    config.label = "main";
    config.webview.url = kPage;
    m_service->configure_window(config);
    auto window = m_host.fake().create_window(std::move(config));
    ASSERT_TRUE(window);
    m_service->on_window_created(**window);
    m_window = m_host.fake().fake_window("main");
  }
  void start() {
    start({.program = "/opt/quenlo/quenlo", .config_home = m_dir / "config", .update_notice = {}});
  }

  FakeRuntime& runtime() { return m_host.fake(); }
  const platform::TrayItem& tray_now() { return runtime().fake_tray().shown().back(); }
  fs::path autostart_entry() const { return m_dir / "config/autostart/com.quenlo.desktop.desktop"; }

  quenlo::testing::TempDir m_dir;
  TestHost m_host;
  std::unique_ptr<BackgroundService> m_service;
  FakeWindow* m_window = nullptr;
};

TEST_F(BackgroundTest, TheTrayItemIsTheProgramsWithItsMenu) {
  start();
  ASSERT_FALSE(runtime().fake_tray().shown().empty()) << "no tray item at start";
  const platform::TrayItem& item = tray_now();
  EXPECT_EQ(item.id, "com.quenlo.desktop");
  EXPECT_EQ(item.title, "Quenlo");
  EXPECT_EQ(item.icon_name, "com.quenlo.desktop");
  ASSERT_TRUE(item.icon);
  EXPECT_EQ(item.icon->width, 2u);
  EXPECT_EQ(item.show_label, "Show Quenlo");
  EXPECT_EQ(item.count_label, "");
  EXPECT_EQ(item.start_at_login_label, "Start at Login");
  EXPECT_FALSE(item.start_at_login);
  EXPECT_TRUE(item.start_at_login_enabled);
  EXPECT_EQ(item.quit_label, "Quit");
}

// The tray brings the hidden window back, focused (with the tray's activation token, which
// a Wayland desktop asks for), and quits with status 0 whether the window is shown or
// hidden.
TEST_F(BackgroundTest, ShowBringsTheWindowBackAndQuitEndsWithZero) {
  start();
  ASSERT_TRUE(m_window->hide());
  ASSERT_TRUE(runtime().fake_tray().press(TrayCommand::Show, "token-of-the-click"));
  EXPECT_TRUE(m_window->visible());
  EXPECT_TRUE(m_window->focused());
  // The tray's token goes to the runtime before the window is shown with it.
  EXPECT_EQ(runtime().activation_tokens(), std::vector<std::string>{"token-of-the-click"});
  ASSERT_TRUE(m_window->hide());
  runtime().fake_tray().press(TrayCommand::Quit);
  EXPECT_EQ(runtime().exit_requests(), std::vector<int>{0});
}

// Start at Login from the tray writes the autostart entry and takes it away again; the
// check mark shows what the file says, also after someone else changed it.
TEST_F(BackgroundTest, StartAtLoginTogglesTheAutostartEntry) {
  start();
  runtime().fake_tray().press(TrayCommand::ToggleStartAtLogin);
  EXPECT_TRUE(fs::exists(autostart_entry()));
  EXPECT_TRUE(tray_now().start_at_login);
  runtime().fake_tray().press(TrayCommand::ToggleStartAtLogin);
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_FALSE(tray_now().start_at_login);

  // The user's own entry appears meanwhile: shown, greyed out, never touched.
  const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/quenlo\n";
  quenlo::testing::write_file(autostart_entry(), own);
  runtime().fake_tray().press(TrayCommand::MenuOpening);
  EXPECT_TRUE(tray_now().start_at_login);
  EXPECT_FALSE(tray_now().start_at_login_enabled);
  runtime().fake_tray().press(TrayCommand::ToggleStartAtLogin);
  EXPECT_EQ(quenlo::testing::read_file(autostart_entry()), own);
}

TEST_F(BackgroundTest, WithoutAProgramPathStartAtLoginIsGreyedOut) {
  start({.program = "", .config_home = m_dir / "config", .update_notice = {}});
  EXPECT_FALSE(tray_now().start_at_login_enabled);
  runtime().fake_tray().press(TrayCommand::ToggleStartAtLogin);
  EXPECT_FALSE(fs::exists(m_dir / "config/autostart"));
}

// The count reaches the launcher and the tray menu; clearing it takes it away once. Each
// step is one turn of the main loop (drain).
// The updater's line is asked again each time the menu opens, so a line that appeared
// (or went) since start-up shows as it now is.
TEST_F(BackgroundTest, TheUpdatersLineIsInTheTrayMenuAsItIsWhenTheMenuOpens) {
  std::string notice;
  start({.program = "/opt/quenlo/quenlo",
         .config_home = m_dir / "config",
         .update_notice = [&notice] { return notice; }});
  EXPECT_EQ(tray_now().notice_label, "");
  notice = "Updates have not been confirmed since 2027-01-05";
  ASSERT_TRUE(runtime().fake_tray().press(TrayCommand::MenuOpening));
  EXPECT_EQ(tray_now().notice_label, "Updates have not been confirmed since 2027-01-05");
  notice.clear();
  ASSERT_TRUE(runtime().fake_tray().press(TrayCommand::MenuOpening));
  EXPECT_EQ(tray_now().notice_label, "");
}

TEST_F(BackgroundTest, TheCountReachesTheLauncherAndTheTray) {
  start();
  m_window->fake_webview().set_title("(3) Inbox");
  runtime().drain();
  EXPECT_EQ(runtime().fake_launcher_count().counts(), std::vector<int64_t>{3});
  EXPECT_EQ(tray_now().count_label, "3 unread");
  EXPECT_EQ(m_service->badge().count, 3);

  ASSERT_TRUE(m_window->fake_webview().post_message(std::string(kBadgeHandler), "set:12"));
  runtime().drain();
  ASSERT_TRUE(m_window->fake_webview().post_message(std::string(kBadgeHandler), "flag"));
  runtime().drain();
  EXPECT_EQ(tray_now().count_label, "New activity");
  ASSERT_TRUE(m_window->fake_webview().post_message(std::string(kBadgeHandler), "clear"));
  runtime().drain();
  EXPECT_EQ(tray_now().count_label, "");
  // A flag has no number for the launcher: it takes the 12 away, and the clear after it
  // sends nothing more.
  EXPECT_EQ(runtime().fake_launcher_count().counts(), (std::vector<int64_t>{3, 12, 0}));

  m_window->fake_webview().post_message(std::string(kBadgeHandler), "set:5");
  runtime().drain();
  platform::AppEvent exit;
  exit.kind = platform::AppEventKind::Exit;
  m_service->on_event(exit);
  EXPECT_EQ(runtime().fake_launcher_count().counts(), (std::vector<int64_t>{3, 12, 0, 5, 0}))
      << "the count stayed on the launcher after the program ended";
  // A count the page set just before the end does not come back after it.
  m_window->fake_webview().post_message(std::string(kBadgeHandler), "set:7");
  runtime().drain();
  EXPECT_EQ(runtime().fake_launcher_count().counts(), (std::vector<int64_t>{3, 12, 0, 5, 0}));
}

// A page that sets its count thousands of times in one turn of the loop (a script in a
// loop, or one that raises the badge event itself) reaches the launcher and the tray
// once, with its last count, as its title does.
TEST_F(BackgroundTest, AFloodOfCountsInOneTurnIsOneUpdate) {
  start();
  const size_t trays_before = runtime().fake_tray().shown().size();
  for (int i = 1; i <= 20000; ++i) {
    ASSERT_TRUE(m_window->fake_webview().post_message(std::string(kBadgeHandler),
                                                      "set:" + std::to_string(i)));
  }
  EXPECT_TRUE(runtime().fake_launcher_count().counts().empty()) << "shown before the turn ended";
  runtime().drain();
  EXPECT_EQ(runtime().fake_launcher_count().counts(), std::vector<int64_t>{20000});
  EXPECT_EQ(runtime().fake_tray().shown().size(), trays_before + 1);
  EXPECT_EQ(tray_now().count_label, "20000 unread");
  // And the next turn's change is shown in its turn.
  m_window->fake_webview().set_title("(1) Inbox");  // the page used the API: ignored
  ASSERT_TRUE(m_window->fake_webview().post_message(std::string(kBadgeHandler), "clear"));
  runtime().drain();
  EXPECT_EQ(runtime().fake_launcher_count().counts(), (std::vector<int64_t>{20000, 0}));
}

// While the window shows a page of another origin, nothing it says counts.
TEST_F(BackgroundTest, AnotherOriginInTheWindowSetsNothing) {
  start();
  m_window->fake_webview().set_url("https://evil.example/");
  m_window->fake_webview().set_title("(9) Phish");
  m_window->fake_webview().post_message(std::string(kBadgeHandler), "set:9");
  runtime().drain();
  EXPECT_TRUE(runtime().fake_launcher_count().counts().empty());
  EXPECT_EQ(tray_now().count_label, "");
}

// The badge travels through the program's own world only: a handler in the page's world
// (where every frame's scripts could post) would let any frame set the count.
TEST_F(BackgroundTest, TheBadgeHandlerLivesInAnIsolatedWorldOfTheMainWindow) {
  start();
  const platform::WebViewConfig& config = m_window->fake_webview().config();
  bool found = false;
  for (const auto& handler : config.message_handlers) {
    if (handler.name != kBadgeHandler) continue;
    found = true;
    EXPECT_EQ(handler.world, kBadgeWorld);
  }
  EXPECT_TRUE(found);
  bool forwarder = false;
  for (const auto& script : config.world_scripts) {
    forwarder = forwarder || (script.world == kBadgeWorld && !script.source.empty());
  }
  EXPECT_TRUE(forwarder);

  // Another window gets nothing of it.
  platform::WindowConfig other;
  other.label = "other";
  m_service->configure_window(other);
  EXPECT_TRUE(other.webview.message_handlers.empty());
  EXPECT_FALSE(other.webview.on_title_changed);
}

// A desktop without a session bus has no tray: the service starts all the same.
TEST_F(BackgroundTest, NoTrayNoLauncherNothingFails) {
  runtime().without_tray();
  start();
  m_window->fake_webview().set_title("(3) Inbox");
  runtime().drain();
  EXPECT_EQ(m_service->badge().count, 3);
}

}  // namespace
}  // namespace quenlo::desktop
