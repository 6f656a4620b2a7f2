// The Linux file-system calls: renameat2 (RENAME_EXCHANGE, RENAME_NOREPLACE), openat2
// (RESOLVE_BENEATH) and sync_file_range (writeback started early).
#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quenlo::platform {
namespace {

std::error_code errno_code(int value = errno) { return {value, std::generic_category()}; }

}  // namespace

std::error_code exchange_at(int from_folder, const std::filesystem::path& from, int to_folder,
                            const std::filesystem::path& to) {
  if (renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_EXCHANGE) == 0) return {};
  return errno_code();
}

std::error_code rename_no_replace_at(int from_folder, const std::filesystem::path& from,
                                     int to_folder, const std::filesystem::path& to) {
  if (renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return errno_code();
}

tl::expected<int, std::error_code> open_beneath(int folder, const std::string& name) {
#if defined(SYS_openat2)
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long fd = syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS)
    return tl::unexpected(std::make_error_code(std::errc::function_not_supported));
  return tl::unexpected(errno_code());
#else
  (void)folder;
  (void)name;
  return tl::unexpected(std::make_error_code(std::errc::function_not_supported));
#endif
}

void start_writeback(int fd) { (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

std::error_code use_own_working_directory(int folder) {
  // The thread stops sharing its file-system attributes (working directory, root, umask)
  // with the rest of the process, then moves.
  if (unshare(CLONE_FS) != 0) return errno_code();
  if (fchdir(folder) != 0) return errno_code();
  return {};
}

}  // namespace quenlo::platform
