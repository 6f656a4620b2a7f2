// The program's start-up and ending, the same whichever backend it is built with: the
// administrator's installer and the restart watcher when an argument asks for them, else
// the services registered, the context built, the backend started, the event loop run
// and, after it, the restart into a new version. Each main (app/main.cpp for the GTK
// backend, app/null_main.cpp for the stub one) hands its backend's start to
// run_program.
//
// Threads: the main thread, the one that will run the event loop.
// Ownership: the application lives until the process ends; run_program does not return
// once the loop has run.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime.h"
#include "platform/types.h"

namespace quenlo::app {

struct BackendStart {
  // The runtime of this process; null when `forwarded`.
  std::unique_ptr<platform::Runtime> runtime;
  // Another process of the program was already running and has been told to reopen: this
  // one has nothing more to do.
  bool forwarded = false;
};

// What the start asks of the backend.
struct BackendRequest {
  // A start that finds the program running tells it to reopen (show its window); a
  // start at login (the hidden switch) leaves it as it is and only ends.
  bool reopen_running = true;
  // A link the program was started with: a start that finds the program running hands
  // it over (the running one judges it); empty for none.
  std::string link;
};

// Opens the display and claims the application id, or says why it cannot.
using StartBackend = std::function<platform::Result<BackendStart>(const BackendRequest& request)>;

// The whole program. Returns the exit status of the installer, the watcher or a
// forwarded start; any other run ends the process itself: exit status 0 after the loop,
// 101 with a line on standard error when the program cannot start. The one switch a user
// gives, "--hidden" (desktop/autostart.h), starts the program with its window hidden
// while the service's page loads. The first other argument is a link of the program's
// scheme (navigation/app_link.h): the window starts on its page, or, when the program is
// already running, the running one gets it.
int run_program(int argc, char** argv, const StartBackend& start_backend);

}  // namespace quenlo::app
