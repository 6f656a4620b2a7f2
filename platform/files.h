// File-system operations the updater needs and POSIX does not offer: exchanging two
// paths atomically, renaming without replacing, and opening a name under a folder with a
// guarantee that resolution never leaves the folder.
//
// Threads: any thread; nothing is shared between calls.
// Ownership: a descriptor returned by open_beneath belongs to the caller, who closes it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace quenlo::platform {

// A folder descriptor meaning "the working directory" for the *_at calls below.
inline constexpr int kWorkingDirectory = -100;

// Swaps what `from` (below `from_folder`) and `to` (below `to_folder`) name, in one step
// nobody can observe half-done; both must exist. The error is the system's: for instance
// std::errc::invalid_argument or std::errc::not_supported where the file system (or the
// system) cannot exchange at all, permission errors where this user may not.
std::error_code exchange_at(int from_folder, const std::filesystem::path& from, int to_folder,
                            const std::filesystem::path& to);
inline std::error_code exchange_paths(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  return exchange_at(kWorkingDirectory, from, kWorkingDirectory, to);
}

// Renames `from` to `to` only when `to` does not exist (std::errc::file_exists then); a
// plain rename would replace an empty folder silently. Where the file system has no
// such rename, std::errc::invalid_argument or std::errc::not_supported.
std::error_code rename_no_replace_at(int from_folder, const std::filesystem::path& from,
                                     int to_folder, const std::filesystem::path& to);
inline std::error_code rename_no_replace(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  return rename_no_replace_at(kWorkingDirectory, from, kWorkingDirectory, to);
}

// Opens `name` below the folder open as `folder`, to look at and not to read, resolving
// every component, symbolic links included, under the rule that resolution may not leave
// the folder: a name that would leave it ("..", an absolute link, a link that leads out)
// fails with the system's error, never with a descriptor. A missing name (a dangling link
// too) is std::errc::no_such_file_or_directory. A system that cannot enforce the rule
// answers std::errc::function_not_supported: a descriptor is only ever returned for a
// name it has checked.
tl::expected<int, std::error_code> open_beneath(int folder, const std::string& name);

// Starts writing the changed data of the open file `fd` to the disk and returns without
// waiting for it, so that a later fsync finds less to wait for. Nothing where the system
// has no such call; the outcome does not matter (the fsync reports failures).
void start_writeback(int fd);

// Gives the calling thread a working directory of its own, the folder open as `folder`;
// the other threads of the process keep theirs. Fails where the system cannot (or a
// sandbox forbids it); the thread's working directory is then unchanged.
std::error_code use_own_working_directory(int folder);

}  // namespace quenlo::platform
