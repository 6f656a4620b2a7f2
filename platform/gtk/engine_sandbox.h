// The engine's sandbox for the web process. WebKitGTK (4.1 API) runs the process that
// executes pages inside bubblewrap (a PID, mount, network, UTS and IPC namespace of its
// own, seccomp, no new privileges, only the system's libraries and data and the few
// per-user files a page needs) only when the program asks, before the context's first
// web process. Where the sandbox cannot start (no bubblewrap, a container or kernel
// without the namespaces it needs) asking makes the engine end the whole program at its
// first web process (WebKitGTK 2.50 aborts when it cannot start the sandbox's D-Bus
// proxy through bubblewrap), so the program tries bubblewrap first, the way the engine
// will call it, and turns the sandbox on only where that trial succeeds; About then says
// why the page runs without it. Private to platform/gtk/.
//
// Threads: probe() on any thread; configure() and describe() on the main thread (they
// share the process's one verdict, made at the first configure()).
#pragma once

#include <chrono>
#include <string>

#include "platform/gtk/compat.h"

namespace quenlo::platform::gtk::engine_sandbox {

// The engine's own switch that turns its sandbox off (WebKitGTK 2.40 and later).
inline constexpr char kDisableVariable[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// What the verdict depends on. from_process() reads this process's environment and the
// helpers' paths the engine is built with (Debian's WebKitGTK calls /usr/bin/bwrap and
// /usr/bin/xdg-dbus-proxy by these paths, not through PATH); tests give stand-ins.
struct Inputs {
  std::string bwrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set to anything but "0" (the engine
  // turns its sandbox off for an empty value too).
  bool disabled_by_environment = false;
  // Under Flatpak the engine sandboxes through flatpak-spawn, not bubblewrap; under Snap
  // it leaves the web process to Snap's confinement.
  bool in_flatpak = false;
  bool in_snap = false;
  // How long the trial of bubblewrap may take before it counts as failed.
  std::chrono::milliseconds deadline{3000};

  static Inputs from_process();
};

struct Verdict {
  bool sandboxed = false;
  // Why not, in one line of printable ASCII (empty when sandboxed).
  std::string reason;
};

// Whether the engine's sandbox can start here. Runs bubblewrap once with the namespaces,
// mounts and seccomp the engine's launch uses and a command that does nothing; its first
// line of errors (bounded and made printable) is the reason when it fails.
Verdict probe(const Inputs& inputs);

// Turns the engine's sandbox on for `context` when this process's verdict allows it.
// Call on every new context, before anything can start its web process.
void configure(WebKitWebContext* context);

// One line for About when the page runs without the engine's sandbox:
// "The page runs without the engine's sandbox: <reason>"; empty when it runs inside it
// (or before configure() was called).
std::string describe();

}  // namespace quenlo::platform::gtk::engine_sandbox
