#include "app/registration.h"

#include <quenlo/build_config.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "app/page_script.h"
#include "bridge/bridge.h"
#include "bridge/names.h"
#include "desktop/autostart.h"
#include "desktop/background.h"
#include "desktop/launcher_entry.h"
#include "desktop/service.h"
#include "navigation/app_link.h"
#include "navigation/opener.h"
#include "navigation/policy.h"
#include "platform/process.h"
#include "platform/user_folders.h"
#include "update/bundle.h"
#include "update/release_list.h"
#include "update/services.h"
#include "window_state/service.h"

namespace quenlo::app {

namespace {

// The executable and arguments as they were when the program started, for the relaunch
// after an update, without the switch of a start at login: the user has just answered
// the restart prompt, and the new version shows its window.
const platform::ProcessIdentity& start_identity() {
  static const platform::ProcessIdentity identity = [] {
    platform::ProcessIdentity captured = platform::capture_process_identity();
    captured.arguments = relaunch_arguments(std::move(captured.arguments));
    return captured;
  }();
  return identity;
}

// The running program's start-at-login entry ($XDG_CONFIG_HOME/autostart).
std::filesystem::path config_home() {
  return platform::user_folder(platform::UserFolder::Config).value_or(std::filesystem::path());
}

// A self-updating bundle makes itself known to the user's desktop (entry and icons under
// $XDG_DATA_HOME). A package-managed copy has its files from the package, and a program
// outside a bundle has nothing to register. Failures only mean the launcher does not
// list Quenlo; the program runs on either way.
//
// A start-at-login entry the user switched on follows the program started last, for
// every kind of install, as the launcher entry does: with two copies, login starts the
// one the user started last, not the one that happened to write the entry first.
void register_with_desktop(const AppContext& context) {
  const auto& executable = start_identity().executable;
  if (executable.empty()) return;
  if (const auto config = config_home(); !config.empty()) {
    (void)desktop::Autostart(config, executable, context.package_info.name,
                             context.config.identity.identifier)
        .follow();
  }
  const update::UpdatesStatus status = update::updates_status(executable);
  const std::filesystem::path data_home = desktop::user_data_home();
  if (!status.on() || data_home.empty()) return;
  (void)desktop::register_desktop_entry(*status.bundle, data_home);
}

}  // namespace

RegisteredServices register_services(Application::Builder& builder) {
  RegisteredServices registered;
  // 1. External opener. Its link-click interception is left off: new-window links and
  //    modified clicks reach the navigation handlers, which open other hosts outside.
  builder.service(std::make_unique<navigation::OpenerService>());
  // 2. Native message dialog.
  builder.service(std::make_unique<update::DialogService>());
  // 3. Updater (endpoint and public key come from the context). The process is captured
  //    now, before an update can replace the executable it was started from.
  auto updater = std::make_unique<update::UpdaterService>(start_identity());
  registered.updater = updater.get();
  builder.service(std::move(updater));
  // 4. Window state (flags 55, default file name, no excluded windows).
  builder.service(std::make_unique<window_state::WindowStateService>());
  // 5. Notifications, permission questions, spell checking and the page zoom for the
  //    service's pages.
  builder.service(std::make_unique<desktop::DesktopService>(
      build::kDevelopmentBuild, [](const char* name) { return std::getenv(name); },
      app_folders().data));
  // 6. The tray item, the unread count on the launcher, Start at Login.
  builder.service(std::make_unique<desktop::BackgroundService>(desktop::BackgroundOptions{
      .program = start_identity().executable, .config_home = config_home(), .update_notice = [] {
        return update::update_list_notice();
      }}));
  return registered;
}

PageBridgeFactory page_bridge_factory() {
  // The page script marks drag regions with the attribute the bridge's drag handler reads.
  static_assert(kDragRegionAttribute == bridge::kDragRegionAttribute);
  return [](AppHandle app, std::vector<std::shared_ptr<bridge::Module>> modules)
             -> tl::expected<PageBridgeHooks, std::string> {
    const AppContext& context = app.context();
    auto made = bridge::make_service_bridge({
        .service = context.service_origin,
        .modules = std::move(modules),
        .find_window =
            [app](std::string_view label) { return app.runtime().window(std::string(label)); },
        .post_to_main =
            [app](std::function<void()> job) { return app.run_on_main(std::move(job)); },
    });
    if (!made) return tl::unexpected(made.error());
    std::shared_ptr<bridge::Bridge> bridge = std::move(*made);
    auto attach = [raw = bridge.get()](platform::WebViewConfig& config,
                                       std::string_view window_label) {
      raw->attach(config, window_label);
    };
    return PageBridgeHooks{std::move(attach), std::move(bridge)};
  };
}

std::function<platform::NavigationHandlers(AppHandle app)> navigation_handlers() {
  return
      [](AppHandle app) { return navigation::handlers_for_app(app, app.context().service_origin); };
}

UpdateRoutine update_routine(const RegisteredServices& registered) {
  // The desktop registration reads and compares a few small files; it runs once, first
  // thing on the update thread, so the window never waits for it.
  return [once = std::make_shared<std::once_flag>(), updater = registered.updater](AppHandle app) {
    std::call_once(*once, [app] {
      update::start_health_clock(app, start_identity().executable);
      register_with_desktop(app.context());
    });
    return updater != nullptr && update::run_update_for_app(*updater, app);
  };
}

void relaunch() { update::relaunch(start_identity()); }

std::vector<std::string> relaunch_arguments(std::vector<std::string> arguments) {
  std::erase(arguments, std::string(desktop::kHiddenSwitch));
  std::erase_if(arguments, [](const std::string& argument) {
    return navigation::is_link_of(argument, build::kLinkScheme);
  });
  return arguments;
}

}  // namespace quenlo::app
