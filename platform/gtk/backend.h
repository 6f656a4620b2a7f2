// The Linux backend of the platform seam (GTK 3 and WebKitGTK): how the program starts
// it. This header includes no GTK header, so the application can include it; the rest of
// platform/gtk/ is private to the backend.
//
// Threads: start() is called once, on the thread that will run the event loop (the
// process's main thread), before any other GTK call.
// Ownership: the caller owns the returned runtime; it owns every window it creates.
#pragma once

#include <quenlo/build_config.h>

#include <memory>
#include <string>

#include "platform/runtime.h"
#include "platform/types.h"

namespace quenlo::platform::gtk {

struct RuntimeOptions {
  // The program's one identity on the desktop. It is the single-instance name on the
  // session bus (a second process started with the same id hands a Reopen event to the
  // first and ends), the Wayland app_id and the X11 WM_CLASS of every window, and the
  // name of the desktop entry and icon the desktop shows for those windows.
  std::string application_id = build::kApplicationId;
  // A start that finds the program running hands it a Reopen event (its window shows);
  // false: the start only ends (a start at login while the program already runs).
  bool reopen_running = true;
  // A link to hand to the running program instead of the Reopen (an Open event there,
  // with the launcher's activation token); empty for none.
  std::string link;
  // Drop the diagnostic lines GLib, GTK and WebKit log in this process, so the program
  // writes nothing of its own to standard error. GLib's G_MESSAGES_DEBUG still shows them.
  bool silence_library_logs = true;
};

struct Launch {
  // The runtime of this process; null when `forwarded`.
  std::unique_ptr<Runtime> runtime;
  // Another process of the program was already running: it received a Reopen event
  // (unless the options said not to), and this process has nothing more to do.
  bool forwarded = false;
};

// Opens the display, starts GTK and claims the application id. Fails when there is no
// display to open or the id cannot be registered.
Result<Launch> start(const RuntimeOptions& options = {});

}  // namespace quenlo::platform::gtk
