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

// The path of the file this process runs, as the system names it now: a file renamed
// since the start (an update moves the old bundle aside) has its new name; a deleted file
// has no usable one. Any thread.
Result<std::filesystem::path> executable_path();

// Starts `program` with `arguments` (after the program name) in a new session, its
// standard streams on the null device and no other descriptor inherited, and does not
// wait for it. The child never stays behind as this process's zombie.
Status spawn_detached(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments);

// Starts the file this process runs, as spawn_detached does: that very file, wherever an
// update has moved it and even once it has no name left.
Status spawn_self_detached(const std::vector<std::string>& arguments);

}  // namespace quenlo::platform
