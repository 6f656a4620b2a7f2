// The one way the program reads a file of its own (zoom.json, the window-state file, the
// bundle marker, the updater's records, desktop entries and the like): whatever lies at
// the path, the read neither blocks nor follows a link nor runs without end.
//
// - The file is opened without blocking (a FIFO with no writer, or a device, opens at
//   once instead of holding the thread for ever), without following a symbolic link as
//   its last component (unless the caller asks, for a file that is the user's rather
//   than the program's), and without becoming the process's terminal.
// - Only a regular file is read; a FIFO, a folder, a device, a socket or a link is
//   refused unread.
// - At most `limit` bytes are read: a file announced larger is refused before a byte is
//   read, and one that grows past the limit while it is read is refused too.
//
// Every refusal has a kind, so that a caller which falls back to its defaults for a
// missing file can do the same for a hostile one, and its text names the path.
//
// Threads: any thread. Nothing is kept between calls.
// Ownership: the returned bytes are the caller's; read_small_file_at leaves `folder` open.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace quenlo::support {

enum class ReadErrorKind {
  kMissing,     // nothing at the path (or a folder on the way is missing)
  kNotRegular,  // a FIFO, folder, device, socket or symbolic link
  kTooLarge,    // more than the caller's limit
  kNotOwned,    // Owner::kThisUser asked for and another user owns the file
  kIo,          // anything else the system refused (permission, a failed read)
};

struct ReadError {
  ReadErrorKind kind;
  // "cannot read <path>: <system error text>", "<path> is not a regular file", and so on.
  std::string message;
};

// Who must own the file for it to be read.
enum class Owner {
  kAnyone,
  kThisUser,  // the process's effective user
};

// What a symbolic link as the last component of the path means.
enum class Links {
  kRefuse,  // the program's own files: a link there was not made by the program
  kFollow,  // a file of the user's desktop the program only reads (user-dirs.dirs), which
            // dotfile managers commonly make a link; what it names must still be a
            // regular file
};

struct ReadRules {
  Owner owner = Owner::kAnyone;
  Links links = Links::kRefuse;
};

// The whole content of the regular file at `path`, at most `limit` bytes.
[[nodiscard]] tl::expected<std::string, ReadError> read_small_file(
    const std::filesystem::path& path, size_t limit, ReadRules rules = {});

// The same for `name` in the folder open as `folder` (a descriptor, or AT_FDCWD).
[[nodiscard]] tl::expected<std::string, ReadError> read_small_file_at(
    int folder, const std::filesystem::path& name, size_t limit, ReadRules rules = {});

}  // namespace quenlo::support
