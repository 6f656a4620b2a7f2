// Hands a URL to the system's default-application launcher, which opens it with the
// application the user registered for its scheme (browser, mail program, telephone
// handler). The program itself never opens anything.
//
// Threads: any thread. The calls block until the launcher process has exited (or its
// patience has run out), so a call on the main thread holds the user interface for that
// time. Each launch is reaped by a short-lived thread of its own; no other shared state.
// Ownership: the URL is copied into the child's argument vector; nothing is kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace quenlo::platform {

// A launcher normally hands the URL over and exits well within this.
inline constexpr std::chrono::milliseconds kDefaultPatience{2000};

// How to start a default-application launcher.
struct Launcher {
  // Absolute path, run directly: no PATH lookup and no shell.
  std::string program;
  // The launcher understands "--" as the end of its options. Where it does not, a URL
  // that begins with "-" is refused rather than passed, since the launcher would read it
  // as an option.
  bool ends_options_with_dashes = false;
  // How long to wait for the launcher's verdict. A launcher still running after this has
  // started the handler application and is left to finish on its own (it is reaped when
  // it ends); the call then counts as a success.
  std::chrono::milliseconds patience = kDefaultPatience;
};

// This system's launcher ("/usr/bin/xdg-open" on Linux, "/usr/bin/open" with "--" on
// macOS). The one place the launcher's path is named.
const Launcher& system_launcher();

// Runs `launcher` with `url` as one argument, unchanged (preceded by "--" when the
// launcher takes it), with standard input, output and error on /dev/null and no other
// descriptor of this process inherited, and waits for it. Success is exit status 0, or
// a launcher still running when its patience ends.
// Errors name the launcher: its exit status, the signal that ended it, or the system's
// reason it could not be started. A URL that argv cannot carry (an embedded NUL) or
// that the launcher would read as an option is refused without starting anything.
Status open_with(const Launcher& launcher, std::string_view url);

// open_with(system_launcher(), url).
Status open_external(std::string_view url);

}  // namespace quenlo::platform
