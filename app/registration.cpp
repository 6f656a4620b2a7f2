#include "app/registration.h"

namespace quenlo::app {

void register_services(Application::Builder& builder) {
  // 1. External opener (link-click interception on).
  // 2. Native message dialog.
  // 3. Updater (endpoint and public key come from the context).
  // 4. Window state (flags 55, default file name, no excluded windows).
  (void)builder;
}

PageBridgeFactory page_bridge_factory() { return {}; }

std::function<platform::NavigationHandlers(AppHandle app)> navigation_handlers() {
  return [](AppHandle) { return platform::NavigationHandlers{}; };
}

UpdateRoutine update_routine() {
  // No update chain yet: every check finds nothing.
  return [](AppHandle) { return false; };
}

void relaunch() {}

}  // namespace quenlo::app
