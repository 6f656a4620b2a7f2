// File-system operations the updater needs and POSIX does not offer: exchanging two
// paths atomically, renaming without replacing, opening a name under a folder with a
// guarantee that resolution never leaves the folder (or follows no link at all), and a
// sealed file in memory that can be handed to another process as a descriptor.
//
// Threads: any thread; nothing is shared between calls.
// Ownership: a descriptor returned here belongs to the caller, who closes it (UniqueFd
// does so when it goes).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

namespace quenlo::platform {

// Owns one descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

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

// Opens `name` below the folder open as `folder` with the open(2) `flags` (and `mode` when
// they create a file), resolving no symbolic link and no "..", not even one that would
// stay inside: every component must be a real entry below the folder. A link on the way,
// or as the last component, fails (std::errc::too_many_symbolic_link_levels, or
// std::errc::file_exists with O_EXCL); so does a magic link of /proc. A system that cannot
// resolve under these rules answers std::errc::function_not_supported, and the caller
// must refuse to go on: there is no weaker fall-back.
tl::expected<int, std::error_code> open_no_links_beneath(int folder, const std::string& name,
                                                         int flags, unsigned mode = 0);

// A file that lives in memory only, holding `bytes`, sealed so that nobody (the holder of
// the descriptor included) can change, grow or shrink it, with its offset at the start.
// It has no name in any folder: it reaches another process only as an inherited
// descriptor.
tl::expected<int, std::error_code> sealed_memory_file(std::span<const uint8_t> bytes);

// Starts writing the changed data of the open file `fd` to the disk and returns without
// waiting for it, so that a later fsync finds less to wait for. Nothing where the system
// has no such call; the outcome does not matter (the fsync reports failures).
void start_writeback(int fd);

}  // namespace quenlo::platform
