// The program's entry point. It reads no arguments, everything it needs being compiled in,
// except when the updater starts it as root to install an update into a folder the user
// may not write (update/root_install.h), or as the watcher of a restart into a new version
// (update/rollback.h).
#include <quenlo/build_config.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/application.h"
#include "app/config.h"
#include "app/lifecycle.h"
#include "app/registration.h"
#include "platform/gtk/backend.h"
#include "update/rollback.h"
#include "update/root_install.h"

namespace {

[[noreturn]] void fail_start(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlo;
  if (argc > 1 && std::strcmp(argv[1], update::kRootInstallFlag) == 0) {
    return update::root_install_main(argc - 2, argv + 2, build::updater_pubkey());
  }
  // Started by itself at "Restart" to start and watch the new version (update/rollback.h).
  if (argc > 1 && std::strcmp(argv[1], update::kWatchFlag) == 0) {
    return update::watch_main(argc - 2, argv + 2);
  }
  // A watcher's socket, if one started this program: never inherited further.
  (void)update::take_health_socket();

  app::Application::Builder builder;
  app::register_services(builder);
  const app::ContextInputs inputs = app::ContextInputs::from_build();
  // The user's data is private from the first start on; an older, open folder is closed.
  const app::AppFolders folders = app::prepare_app_folders();
  builder.setup(app::make_setup_step({
      .service_host = inputs.service_host,
      .service_port = inputs.service_port,
      .update = app::update_routine(),
      .sleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); },
      .navigation_handlers = app::navigation_handlers(),
      .web_data_directory = folders.data.empty() ? std::string() : folders.data + "/webview",
      .web_cache_directory = folders.cache,
  }));
  builder.page_bridge(app::page_bridge_factory());

  auto context = app::build_context_on_thread(inputs);
  if (!context) {
    fail_start(context.error());
  }

  auto launch = platform::gtk::start();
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

  auto ended = (*application)->run(app::handle_run_event);
  if (!ended) {
    fail_start(ended.error());
  }
  if ((*application)->restart_on_exit()) {
    app::relaunch();
  }
  // The update thread may still hold the application: end without tearing it down.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
