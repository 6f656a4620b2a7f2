#include "app/registration.h"

#include <memory>

#include "navigation/opener.h"
#include "navigation/policy.h"
#include "window_state/service.h"

namespace quenlo::app {

void register_services(Application::Builder& builder) {
  // 1. External opener. Its link-click interception is left off: new-window links and
  //    modified clicks reach the navigation handlers, which open other hosts outside.
  builder.service(std::make_unique<navigation::OpenerService>());
  // 2. Native message dialog.
  // 3. Updater (endpoint and public key come from the context).
  // 4. Window state (flags 55, default file name, no excluded windows).
  builder.service(std::make_unique<window_state::WindowStateService>());
  (void)builder;
}

PageBridgeFactory page_bridge_factory() { return {}; }

std::function<platform::NavigationHandlers(AppHandle app)> navigation_handlers() {
  return [](AppHandle app) { return navigation::handlers_for_app(app, app.context().service_host); };
}

UpdateRoutine update_routine() {
  // No update chain yet: every check finds nothing.
  return [](AppHandle) { return false; };
}

void relaunch() {}

}  // namespace quenlo::app
