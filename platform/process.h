// The program's own process: its executable and arguments as they were at start-up, and
// starting a new, detached instance of a program (the relaunch after an update).
//
// Threads: capture_process_identity() once on the main thread at start-up (before any
// update can replace the executable); the result is then immutable. spawn_detached() on
// any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace quenlo::platform {

struct ProcessIdentity {
  // The executable's path as the system names it at start-up. After an update has
  // swapped the bundle, this path holds the new program while the running process
  // still maps the old, deleted file.
  std::filesystem::path executable;
  // The command-line arguments after the program name.
  std::vector<std::string> arguments;
};

// Reads the running process's executable path and arguments. The executable is empty
// when the system cannot say.
ProcessIdentity capture_process_identity();

// The path of this process's executable as the system names it now (after an update has
// swapped the bundle, the new program's path). Any thread.
Result<std::filesystem::path> executable_path();

// Starts `program` with `arguments` (after the program name) in a new session, its
// standard streams on the null device and no other descriptor inherited, and does not
// wait for it. The child does not become this process's zombie: it is handed to init.
Status spawn_detached(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments);

}  // namespace quenlo::platform
