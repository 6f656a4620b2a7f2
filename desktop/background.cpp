#include "desktop/background.h"

#include <string>
#include <utility>

#include "bridge/scripts.h"

namespace quenlo::desktop {

namespace {

constexpr char kMainWindow[] = "main";

}  // namespace

BackgroundService::BackgroundService(BackgroundOptions options) : m_options(std::move(options)) {}

platform::Status BackgroundService::initialize(service::AppHandle app) {
  m_app = app;
  const service::AppContext& context = app.context();
  const std::string& name = context.package_info.name;
  const std::string& id = context.config.identity.identifier;
  m_badge.emplace(context.service_origin);
  if (!m_options.program.empty() && !m_options.config_home.empty()) {
    m_autostart.emplace(m_options.config_home, m_options.program, name, id);
  }

  m_item.id = id;
  m_item.title = name;
  m_item.icon_name = id;
  m_item.icon = context.default_window_icon;
  m_item.show_label = "Show " + name;
  m_item.start_at_login_label = "Start at Login";
  m_item.quit_label = "Quit";
  m_launcher = app.runtime().launcher_count();
  m_tray = app.runtime().tray();
  if (m_tray != nullptr) {
    m_tray->set_handler([this](platform::TrayCommand command, const std::string& token) {
      on_tray(command, token);
    });
    refresh_tray();
  }
  return {};
}

void BackgroundService::configure_window(platform::WindowConfig& config) {
  if (config.label != kMainWindow || !m_badge) return;
  platform::WebViewConfig& webview = config.webview;
  webview.user_scripts.push_back(badge_page_script());
  webview.world_scripts.push_back(
      {std::string(kBadgeWorld),
       bridge::forwarder_script(kBadgeHandler, kBadgeEvent, bridge::Delivery::kLatestPerTask)});
  webview.message_handlers.push_back({std::string(kBadgeHandler),
                                      [this](const std::string& message) {
                                        if (m_badge->message(page_url(), message)) badge_changed();
                                      },
                                      std::string(kBadgeWorld)});
  webview.on_title_changed = [this](std::string_view url, std::string_view title) {
    if (m_badge->title_changed(url, title)) badge_changed();
  };
}

void BackgroundService::on_window_created(platform::Window& window) {
  if (window.label() == kMainWindow) m_window = &window;
}

void BackgroundService::on_event(platform::AppEvent& event) {
  // Docks take a count away when its sender leaves the bus, but not every one does.
  if (event.kind != platform::AppEventKind::Exit) return;
  m_exited = true;
  if (m_launcher != nullptr && m_count_shown) {
    m_launcher->set_count(0);
    m_count_shown = false;
  }
}

std::string BackgroundService::page_url() const {
  return m_window != nullptr ? m_window->webview().url() : std::string();
}

void BackgroundService::badge_changed() {
  // The engine changes the page's title once per turn of the page's event loop, however
  // often a script sets it; the count is held to the same pace on this side: a change
  // posts one job, and the changes that come before it runs ride on it. A page that sets
  // its badge 20,000 times in a row then costs the desktop a few updates, and the last
  // one always shows the page's last count.
  if (m_badge_pending) return;
  m_badge_pending = true;
  if (!m_app.runtime().post([this] {
        m_badge_pending = false;
        show_badge();
      })) {
    m_badge_pending = false;
    show_badge();
  }
}

void BackgroundService::show_badge() {
  // After the exit the count stays taken away.
  if (m_exited) return;
  const Badge badge = m_badge->badge();
  if (m_launcher != nullptr) {
    // The launcher shows numbers only: a flag without a count is for the tray menu.
    const int64_t count = badge.kind == Badge::Kind::Count ? badge.count : 0;
    if (count > 0 || m_count_shown) m_launcher->set_count(count);
    m_count_shown = count > 0;
  }
  if (m_tray != nullptr) refresh_tray();
}

void BackgroundService::refresh_tray() {
  if (m_tray == nullptr) return;
  const AutostartState autostart = m_autostart ? m_autostart->state() : AutostartState{};
  m_item.start_at_login = m_autostart && autostart.on;
  m_item.start_at_login_enabled = m_autostart && autostart.ours;
  m_item.count_label = badge_label(badge());
  m_item.notice_label = m_options.update_notice ? m_options.update_notice() : std::string();
  m_tray->show(m_item);
}

void BackgroundService::on_tray(platform::TrayCommand command,
                                const std::string& activation_token) {
  switch (command) {
    case platform::TrayCommand::Show:
      // The click's token lets the window come forward on a Wayland desktop.
      if (!activation_token.empty()) m_app.runtime().use_activation_token(activation_token);
      m_app.show_window(kMainWindow);
      m_app.focus_window(kMainWindow);
      break;
    case platform::TrayCommand::ToggleStartAtLogin:
      if (m_autostart) {
        // A failure leaves the entry as it was; the check mark below shows what is.
        const AutostartState now = m_autostart->state();
        if (now.ours) (void)(now.on ? m_autostart->disable() : m_autostart->enable());
      }
      refresh_tray();
      break;
    case platform::TrayCommand::Quit:
      m_app.request_exit(0);
      break;
    case platform::TrayCommand::MenuOpening:
      refresh_tray();
      break;
  }
}

}  // namespace quenlo::desktop
