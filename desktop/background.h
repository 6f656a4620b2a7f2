// The "background" service: what keeps the program reachable while its window is hidden.
// - The tray item (platform/tray.h): activating it shows and focuses the window; its
//   menu has Show, the unread count when there is one, Start at Login and Quit.
// - The unread count (desktop/badge.h) of the service's page in the main window, shown
//   on the launcher and in the tray menu.
// - Start at Login (desktop/autostart.h), switched from the tray menu.
// The service adds no page-bridge command: the count reaches the program through its
// own page script and isolated world.
//
// Threads: main thread only, like every service hook and the tray's handler.
// Ownership: the service keeps the badge state and the tray's last item for the whole
// run; the tray, the launcher count and the main window belong to the runtime, which
// outlives the service's use of them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/autostart.h"
#include "desktop/badge.h"
#include "platform/tray.h"
#include "service/service.h"

namespace quenlo::desktop {

struct BackgroundOptions {
  // The running program and the user's config folder, for the autostart entry; when
  // either is empty, Start at Login is shown greyed out.
  std::filesystem::path program;
  std::filesystem::path config_home;
  // The updater's line for the tray menu, asked each time the menu opens; empty (or no
  // function): no line.
  std::function<std::string()> update_notice;
};

class BackgroundService final : public service::Service {
 public:
  explicit BackgroundService(BackgroundOptions options);
  std::string_view name() const override { return "background"; }
  platform::Status initialize(service::AppHandle app) override;
  void configure_window(platform::WindowConfig& config) override;
  void on_window_created(platform::Window& window) override;
  void on_event(platform::AppEvent& event) override;

  // The unread count as the page last said it.
  Badge badge() const { return m_badge ? m_badge->badge() : Badge{}; }

 private:
  void on_tray(platform::TrayCommand command, const std::string& activation_token);
  // Reads Start at Login again and shows the tray item as it now is.
  void refresh_tray();
  // The page's URL in the main window ("" before it exists).
  std::string page_url() const;
  // Shows the badge's latest state soon, once however many changes come before then.
  void badge_changed();
  void show_badge();

  BackgroundOptions m_options;
  service::AppHandle m_app;
  platform::Tray* m_tray = nullptr;
  platform::LauncherCount* m_launcher = nullptr;
  std::optional<Autostart> m_autostart;
  std::optional<BadgeState> m_badge;
  platform::Window* m_window = nullptr;
  platform::TrayItem m_item;
  bool m_count_shown = false;
  bool m_badge_pending = false;  // a job to show the badge is posted
  bool m_exited = false;
};

}  // namespace quenlo::desktop
