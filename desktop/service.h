// The "desktop" service: notifications, camera, microphone and screen questions, spell
// checking and the page zoom the user chose, for the service's pages. It equips each
// window's web view with the handlers of desktop/permissions.h and
// desktop/notifications.h, the languages of desktop/spelling.h and the zoom kept by
// desktop/zoom.h.
//
// Threads: main thread only, like every service hook.
// Ownership: the service owns the notification center and the permission broker for
// the whole run; the web view's handlers hold plain pointers to them (the application
// never destroys its services while the loop runs).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "desktop/notifications.h"
#include "desktop/permissions.h"
#include "desktop/spelling.h"
#include "desktop/zoom.h"
#include "service/service.h"

namespace quenlo::desktop {

// Set to "1" in a development build, the web view uses WebKit's fake camera and
// microphone (end-to-end tests); a release build ignores it.
inline constexpr char kMockCaptureVariable[] = "QUENLO_TEST_MOCK_CAPTURE_DEVICES";

class DesktopService final : public service::Service {
 public:
  // `mock_capture_allowed`: whether kMockCaptureVariable is honoured (development
  // builds only). `data_folder`: the program's data folder, where the zoom is kept; empty
  // when there is none (the zoom then lasts for the run).
  DesktopService(bool mock_capture_allowed, GetEnv getenv, std::filesystem::path data_folder = {});
  std::string_view name() const override { return "desktop"; }
  platform::Status initialize(service::AppHandle app) override;
  void configure_window(platform::WindowConfig& config) override;

 private:
  bool m_mock_capture_allowed;
  GetEnv m_getenv;
  std::filesystem::path m_data_folder;
  std::unique_ptr<NotificationCenter> m_notifications;
  std::unique_ptr<PermissionBroker> m_permissions;
};

}  // namespace quenlo::desktop
