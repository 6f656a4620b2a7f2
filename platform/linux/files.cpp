// The Linux file-system calls: renameat2 (RENAME_EXCHANGE, RENAME_NOREPLACE), openat2
// (RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS), memfd_create with seals and sync_file_range
// (writeback started early).
#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quenlo::platform {
namespace {

// The default argument reads errno where the call is written, so the call must directly follow the
// failed system call, before anything that could overwrite errno.
std::error_code errno_code(int value = errno) { return {value, std::generic_category()}; }

}  // namespace

std::error_code exchange_at(int from_folder, const std::filesystem::path& from, int to_folder,
                            const std::filesystem::path& to) {
  // The kernel swaps the two names in one step, so other processes never see either one missing.
  // Both must already exist, or the call fails with ENOENT.
  if (renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_EXCHANGE) == 0) return {};
  return errno_code();
}

std::error_code rename_no_replace_at(int from_folder, const std::filesystem::path& from,
                                     int to_folder, const std::filesystem::path& to) {
  // The check for an existing target and the rename are one kernel operation. An existing target
  // gives EEXIST and stays untouched; a separate check beforehand would leave a gap.
  if (renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return errno_code();
}

tl::expected<int, std::error_code> open_beneath(int folder, const std::string& name) {
#if defined(SYS_openat2)
  open_how how{};
  // O_PATH yields a descriptor that only marks the location: it serves as a base for other calls
  // but cannot be read or written.
  how.flags = O_PATH | O_CLOEXEC;
  // Symbolic links are still followed here, as long as every step stays under the folder; an
  // absolute name or a ".." that climbs out fails with EXDEV.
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

tl::expected<int, std::error_code> open_no_links_beneath(int folder, const std::string& name,
                                                         int flags, unsigned mode) {
#if defined(SYS_openat2)
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  // O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared. With O_RDONLY |
  // O_DIRECTORY and mode 0600, creates is false and the mode passed is 0; openat2 rejects a
  // nonzero mode on a non-creating open with EINVAL.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks for a retry.
    if (errno == EAGAIN || errno == EINTR) continue;
    // E2BIG means the kernel does not know a field set in this open_how, so it counts as lacking
    // the call too.
    if (errno == ENOSYS || errno == E2BIG)
      return tl::unexpected(std::make_error_code(std::errc::function_not_supported));
    return tl::unexpected(errno_code());
  }
#else
  (void)folder;
  (void)name;
  (void)flags;
  (void)mode;
  return tl::unexpected(std::make_error_code(std::errc::function_not_supported));
#endif
}

tl::expected<int, std::error_code> sealed_memory_file(std::span<const uint8_t> bytes) {
  const int fd = memfd_create("quenlo-package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return tl::unexpected(errno_code());
  // Closes the descriptor on every early return below; release() at the end hands it to the
  // caller.
  UniqueFd file(fd);
  size_t done = 0;
  // One write may take only part: of 10 bytes, 4 may go first, then the loop sends the other 6. An
  // empty span skips the loop and gives an empty sealed file.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return tl::unexpected(n < 0 ? errno_code() : std::make_error_code(std::errc::io_error));
    done += static_cast<size_t>(n);
  }
  // Sealing must follow the last write, since these seals forbid writing and resizing. F_SEAL_SEAL
  // then fixes the set for good.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return tl::unexpected(errno_code());
  // Writing left the offset at the end, where a reader sharing this descriptor would see end of
  // file at once.
  if (lseek(fd, 0, SEEK_SET) != 0) return tl::unexpected(errno_code());
  // NOTE: the descriptor keeps O_CLOEXEC; whoever hands it on places it where the child
  // reads it (standard input), which clears the flag on the copy.
  return file.release();
}

// A length of 0 means through the end of the file. This neither waits nor makes the data durable,
// so a failure loses only the head start.
void start_writeback(int fd) { (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace quenlo::platform
