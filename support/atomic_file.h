// The one way the program writes a file of its own (the window-state file and the like):
// the whole content goes to a new temporary file in the same folder, which is flushed to
// disk and then renamed over the target.
//
// What survives a crash (process killed, power lost) at any moment of a write:
// - The target path names either the complete old file (or nothing, if there was none)
//   or the complete new file; never a mix, a truncated file or an empty one.
// - Once write_file_atomically has returned success, the new content and its name are on
//   disk (file and folder were fsync'ed), as far as the file system honours fsync.
// - A crash between creating and renaming the temporary file can leave one stray file
//   named "." + target name + ".tmp." + suffix in the folder; it is never read and is
//   harmless. On every failure the function itself removes its temporary file.
// Not covered: two writers to the same path at once (the last rename wins, whole), and
// a target that is a symbolic link (the link itself is replaced by a regular file).
//
// The new file gets permission bits 0666 less the process's file-creation mask, like a
// file created by open(2); the old file's bits are not carried over.
//
// Threads: any thread. The function keeps no state; concurrent calls on different paths
// are independent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quenlo::support {

struct FileError {
  // "<what failed> <path>: <system error text>"
  std::string message;
};

// Replaces `path` with `contents` as described above. The folder must exist.
[[nodiscard]] tl::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                                  std::string_view contents);

}  // namespace quenlo::support
