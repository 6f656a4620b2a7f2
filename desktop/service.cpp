/*
 * Builds the notification center and the permission broker from the application's context, then
 * wires them into the features of each web view it is given. initialize() has to come before
 * configure_window(); otherwise a window gets its zoom and nothing more. Page events reach the
 * handlers set here, which forward them to the center or the broker. The broker asks back through
 * an alert, whose response becomes the user's answer.
 */
#include "desktop/service.h"

#include <string>
#include <utility>

namespace quenlo::desktop {

DesktopService::DesktopService(bool mock_capture_allowed, GetEnv getenv,
                               std::filesystem::path data_folder)
    : m_mock_capture_allowed(mock_capture_allowed),
      m_getenv(std::move(getenv)),
      m_data_folder(std::move(data_folder)) {}

// Must not run again once a window is configured: it would replace both objects while that
// window's handlers still point to the old ones.
platform::Status DesktopService::initialize(service::AppHandle app) {
  const service::AppContext& context = app.context();
  const std::string name = context.package_info.name;
  const std::string id = context.config.identity.identifier;
  m_notifications = std::make_unique<NotificationCenter>(
      app.runtime().notifier(), NotificationIdentity{name, id, id},
      [app](const std::string& activation_token) {
        // The click's token lets the window come forward on a Wayland desktop.
        if (!activation_token.empty()) app.runtime().use_activation_token(activation_token);
        // Comes after the token has been handed over, since showing and focusing are the steps the
        // token is meant for.
        app.show_window("main");
        app.focus_window("main");
      },
      [] { return std::chrono::steady_clock::now(); });
  m_permissions = std::make_unique<PermissionBroker>(
      name, context.service_origin,
      [app, origin = std::string()](std::string question,
                                    std::function<void(bool)> answered) mutable {
        platform::AlertRequest alert;
        alert.title = std::move(question);
        alert.message = "Your answer holds until " + app.context().package_info.name + " quits.";
        alert.level = platform::AlertLevel::Warning;
        // "Deny" is the default answer: a Return meant for the page grants nothing.
        alert.default_label = "Deny";
        // Only the Alternate response is passed on as true, so "Allow" has to stay on this button;
        // swapping the labels would invert the user's answer.
        alert.alternate_label = "Allow";
        app.runtime().show_alert(
            std::move(alert), [answered = std::move(answered)](platform::AlertResponse response) {
              // Closing the question counts as "Deny".
              answered(response == platform::AlertResponse::Alternate);
            });
      });
  return {};
}

void DesktopService::configure_window(platform::WindowConfig& config) {
  if (!m_data_folder.empty()) {
    // The zoom handler keeps its own copy of this path, so saving a level needs nothing from the
    // service object.
    const std::filesystem::path zoom_file = m_data_folder / kZoomFileName;
    config.webview.zoom_level = read_zoom(zoom_file);
    // A level that cannot be kept still applies for this run.
    config.webview.on_zoom_changed = [zoom_file](double level) {
      (void)write_zoom(zoom_file, level);
    };
  }
  platform::PageFeatures& features = config.webview.page_features;
  NotificationCenter* notifications = m_notifications.get();
  PermissionBroker* permissions = m_permissions.get();
  if (notifications == nullptr || permissions == nullptr) {
    return;  // not initialised: everything stays denied
  }
  // An empty origin means there is no service, and an empty string must not end up in the list as
  // if it were an origin.
  if (!permissions->origin().empty()) {
    features.notification_origins = {permissions->origin()};
  }
  features.on_show_notification = [notifications](auto notification) {
    notifications->show(std::move(notification));
  };
  features.on_notification_closed = [notifications](uint64_t id) {
    notifications->page_closed(id);
  };
  features.on_permission_request = [permissions](const platform::PermissionRequest& request,
                                                 std::function<void(bool)> answer) {
    permissions->request(request, std::move(answer));
  };
  features.on_permission_query = [permissions](platform::PermissionKind kind,
                                               std::string_view origin) {
    return permissions->query(kind, origin);
  };
  features.spelling_languages = spelling_languages(m_getenv);
  if (m_mock_capture_allowed) {
    // Only the exact text "1" turns the fake devices on; "true" or an unset variable gives false.
    // Where they are not allowed, the variable is not even read.
    const char* mock = m_getenv(kMockCaptureVariable);
    features.mock_capture_devices = mock != nullptr && std::string_view(mock) == "1";
  }
}

}  // namespace quenlo::desktop
