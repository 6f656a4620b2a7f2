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
// Not covered: two writers to the same path at once (the last rename wins, whole).
//
// The file the user keeps there decides, as it would for an editor's save:
// - A file this process may not write (a read-only file, 0444) is not replaced: the
//   write fails with "Permission denied" and the file stays as it was. The system's
//   answer counts, so a process of the superuser may write it.
// - A symbolic link is followed (links to links too, up to 40): the file it names is
//   replaced, in that file's folder, and the link stays. A link to a missing file creates
//   that file.
// - A replaced file keeps its permission bits (0600 stays 0600). A new file is private,
//   0600, from the moment it exists: the program's files hold the user's data and no
//   other user may read them, whatever the file-creation mask says. A file meant for
//   others (a tool's published output) asks for Access::Shared and gets 0666 less the
//   process's file-creation mask, like a file created by open(2).
// - When the folder may not be written but the file may (the user locked the folder,
//   not the file), no temporary file can be made there: the file is rewritten in place
//   and flushed. That write is not atomic: a crash during it can leave the file torn,
//   which the readers of the program's files reject whole.
//
// Threads: any thread. The function keeps no state; concurrent calls on different paths
// are independent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenlo::support {

// Who may read a file the writer creates.
enum class Access {
  Private,  // the owner only (0600)
  Shared,   // as the file-creation mask allows (0666 less the mask)
};

struct FileError {
  // "<what failed> <path>: <system error text>"
  std::string message;
};

// Replaces `path` with `contents` as described above. The folder must exist.
[[nodiscard]] tl::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                                  std::string_view contents,
                                                                  Access access = Access::Private);

}  // namespace quenlo::support
