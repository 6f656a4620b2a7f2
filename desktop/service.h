// The "desktop" service: notifications, camera, microphone and screen questions and
// spell checking for the service's pages. It equips each window's web view with the
// handlers of desktop/permissions.h and desktop/notifications.h and the languages of
// desktop/spelling.h.
//
// Threads: main thread only, like every service hook.
// Ownership: the service owns the notification center and the permission broker for
// the whole run; the web view's handlers hold plain pointers to them (the application
// never destroys its services while the loop runs).
#pragma once

#include <memory>
#include <string_view>

#include "desktop/notifications.h"
#include "desktop/permissions.h"
#include "desktop/spelling.h"
#include "service/service.h"

namespace quenlo::desktop {

// Set to "1" in a development build, the web view uses WebKit's fake camera and
// microphone (end-to-end tests); a release build ignores it.
inline constexpr char kMockCaptureVariable[] = "QUENLO_TEST_MOCK_CAPTURE_DEVICES";

class DesktopService final : public service::Service {
 public:
  // `mock_capture_allowed`: whether kMockCaptureVariable is honoured (development
  // builds only).
  DesktopService(bool mock_capture_allowed, GetEnv getenv);
  std::string_view name() const override { return "desktop"; }
  platform::Status initialize(service::AppHandle app) override;
  void configure_window(platform::WindowConfig& config) override;

 private:
  bool m_mock_capture_allowed;
  GetEnv m_getenv;
  std::unique_ptr<NotificationCenter> m_notifications;
  std::unique_ptr<PermissionBroker> m_permissions;
};

}  // namespace quenlo::desktop
