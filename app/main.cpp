// The program's entry point, with the GTK backend. Everything it needs is compiled in: it
// reads no arguments but the switch of a start at login ("--hidden") and a link of its own
// scheme (a launcher's %u, navigation/app_link.h), except when the
// updater starts it as root to install an update into a folder the user may not write
// (update/root_install.h), or as the watcher of a restart into a new version
// (update/rollback.h): app/startup.h tells the whole start-up.
#include <utility>

#include "app/startup.h"
#include "platform/gtk/backend.h"

int main(int argc, char** argv) {
  using namespace quenlo;
  return app::run_program(
      argc, argv, [](const app::BackendRequest& request) -> platform::Result<app::BackendStart> {
        platform::gtk::RuntimeOptions options;
        options.reopen_running = request.reopen_running;
        options.link = request.link;
        auto launch = platform::gtk::start(options);
        if (!launch) return tl::unexpected(launch.error());
        return app::BackendStart{std::move(launch->runtime), launch->forwarded};
      });
}
