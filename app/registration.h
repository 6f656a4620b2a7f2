// Where the subsystems are wired into the application: the services in their
// registration order, the page bridge, the main window's navigation handlers, the update
// routine and the relaunch after an update. Each subsystem plugs in here with a line or
// two; nothing else in app/ needs to know them.
//
// Threads: all functions are called on the main thread during start-up, except the
// returned update routine (update thread) and relaunch() (main thread, after the loop).
#pragma once

#include <functional>

#include "app/application.h"
#include "app/lifecycle.h"
#include "platform/webview.h"

namespace quenlo::update {
class UpdaterService;
}

namespace quenlo::app {

// The registered services the wiring below reaches directly. The application owns them;
// they live as long as it does.
struct RegisteredServices {
  update::UpdaterService* updater = nullptr;
};

// Registers, in this order: external opener, native message dialog, updater, window
// state, desktop, background.
RegisteredServices register_services(Application::Builder& builder);

// The page bridge; an empty factory means the program runs without one.
PageBridgeFactory page_bridge_factory();

// The navigation, new-window and download handlers of the main window.
std::function<platform::NavigationHandlers(AppHandle app)> navigation_handlers();

// The update routine the update thread runs, with the registered updater; true ends the
// checks for this run.
UpdateRoutine update_routine(const RegisteredServices& registered);

// Starts the new instance of the program after an update asked for a restart.
void relaunch();

// The arguments the program passes on to its relaunch: its own, without the switch of a
// start at login (the user has just answered the restart prompt, and the new version
// shows its window) and without a link it was started with (that page was opened once).
std::vector<std::string> relaunch_arguments(std::vector<std::string> arguments);

}  // namespace quenlo::app
