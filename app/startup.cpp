#include "app/startup.h"

#include <quenlo/build_config.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "app/application.h"
#include "app/config.h"
#include "app/lifecycle.h"
#include "app/registration.h"
#include "desktop/autostart.h"
#include "navigation/app_link.h"
#include "platform/process.h"
#include "update/rollback.h"
#include "update/root_install.h"

namespace quenlo::app {
namespace {

[[noreturn]] void fail_start(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int run_program(int argc, char** argv, const StartBackend& start_backend) {
  if (argc > 1 && std::strcmp(argv[1], update::kRootInstallFlag) == 0) {
    return update::root_install_main(argc - 2, argv + 2, build::updater_pubkey());
  }
  // The polkit action for this copy, for an administrator to install (README).
  if (argc == 2 && std::strcmp(argv[1], update::kPolkitActionFlag) == 0) {
    auto self = platform::executable_path();
    if (!self) fail_start("cannot find this program's own file: " + self.error().message);
    auto action = update::polkit_action_text(*self);
    if (!action) {
      std::fprintf(stderr, "%s\n", action.error().c_str());
      return 1;
    }
    std::fputs(action->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Started by itself at "Restart" to start and watch the new version (update/rollback.h).
  if (argc > 1 && std::strcmp(argv[1], update::kWatchFlag) == 0) {
    return update::watch_main(argc - 2, argv + 2);
  }
  // A watcher's socket, if one started this program: never inherited further.
  (void)update::take_health_socket();
  const bool hidden = std::any_of(argv + 1, argv + argc, [](const char* arg) {
    return std::strcmp(arg, desktop::kHiddenSwitch) == 0;
  });
  // A launcher's %u: the first argument that is no switch is a link, judged by the
  // instance that shows it (navigation/app_link.h).
  std::string link;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], desktop::kHiddenSwitch) != 0) {
      link = navigation::forwardable_link(argv[i]);
      break;
    }
  }

  Application::Builder builder;
  const RegisteredServices registered = register_services(builder);
  const ContextInputs inputs = ContextInputs::from_build();
  // The user's data is private from the first start on; an older, open folder is closed.
  const AppFolders folders = prepare_app_folders();
  builder.setup(make_setup_step({
      .service_host = inputs.service_host,
      .service_port = inputs.service_port,
      .update = update_routine(registered),
      .sleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); },
      .navigation_handlers = navigation_handlers(),
      .web_data_directory = folders.data.empty() ? std::string() : folders.data + "/webview",
      .web_cache_directory = folders.cache,
      .start_hidden = hidden,
      .link = link,
  }));
  builder.page_bridge(page_bridge_factory());

  auto context = build_context_on_thread(inputs);
  if (!context) {
    fail_start(context.error());
  }

  auto launch = start_backend({.reopen_running = !hidden, .link = link});
  if (!launch) {
    fail_start("Quenlo failed to start: " + launch.error().message);
  }
  // Launched again while running: the running instance has been told to reopen.
  if (launch->forwarded) {
    update::report_handed_over();
    return 0;
  }

  auto application = std::move(builder).build(std::move(*context), std::move(launch->runtime));
  if (!application) {
    fail_start("Quenlo failed to start: " + application.error());
  }

  auto ended = (*application)->run(handle_run_event);
  if (!ended) {
    fail_start(ended.error());
  }
  if ((*application)->restart_on_exit()) {
    relaunch();
  }
  // The update thread may still hold the application: end without tearing it down.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace quenlo::app
