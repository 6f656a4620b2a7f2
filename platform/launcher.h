// Hands a URL to the system's default-application launcher, which opens it with the
// application the user registered for its scheme (browser, mail program, telephone
// handler). The program itself never opens anything.
//
// Threads: any thread. The calls block until the launcher process has exited, so a
// call on the main thread holds the user interface for that time. No shared state.
// Ownership: the URL is copied into the child's argument vector; nothing is kept.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace quenlo::platform {

// How to start a default-application launcher.
struct Launcher {
  // Absolute path, run directly: no PATH lookup and no shell.
  std::string program;
  // The launcher understands "--" as the end of its options. Where it does not, a URL
  // that begins with "-" is refused rather than passed, since the launcher would read it
  // as an option.
  bool ends_options_with_dashes = false;
};

// This system's launcher ("/usr/bin/xdg-open" on Linux, "/usr/bin/open" with "--" on
// macOS). The one place the launcher's path is named.
const Launcher& system_launcher();

// Runs `launcher` with `url` as one argument, unchanged (preceded by "--" when the
// launcher takes it), with standard input, output and error on /dev/null and no other
// descriptor of this process inherited, and waits for it. Success is exit status 0.
// Errors name the launcher: its exit status, the signal that ended it, or the system's
// reason it could not be started. A URL that argv cannot carry (an embedded NUL) or
// that the launcher would read as an option is refused without starting anything.
Status open_with(const Launcher& launcher, std::string_view url);

// open_with(system_launcher(), url).
Status open_external(std::string_view url);

}  // namespace quenlo::platform
