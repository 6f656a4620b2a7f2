/*
 * Reads a whole small file into a string, or gives a typed error with a message. Both public
 * functions end in one openat call, whose descriptor goes to a helper that checks it with fstat
 * and then reads it. The checks look at the open descriptor rather than the path, so the file that
 * was checked is the one read even if the name is replaced meanwhile. System failures are turned
 * from errno into an error kind in one place.
 */
#include "support/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quenlo::support {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

tl::unexpected<ReadError> refuse(ReadErrorKind kind, std::string message) {
  return tl::unexpected(ReadError{kind, std::move(message)});
}

// `links` matters for ELOOP alone, so the callers that already hold a descriptor leave it at its
// default.
tl::unexpected<ReadError> system_error(const std::string& name, int error,
                                       Links links = Links::kRefuse) {
  const std::string text = "cannot read " + name + ": " + std::strerror(error);
  switch (error) {
    case ENOENT:
    // A regular file used as a folder, as in "f/x" where "f" is a file, counts as missing too.
    case ENOTDIR:
      return refuse(ReadErrorKind::kMissing, text);
    case ELOOP:
      // O_NOFOLLOW's answer for a link as the last component; else a loop of links.
      if (links == Links::kFollow) return refuse(ReadErrorKind::kNotRegular, text);
      return refuse(ReadErrorKind::kNotRegular, name + " is a symbolic link, not a regular file");
    case ENXIO:
      // A socket, or a FIFO on some systems, refuses a non-blocking open.
      return refuse(ReadErrorKind::kNotRegular, name + " is not a regular file");
    default:
      return refuse(ReadErrorKind::kIo, text);
  }
}

// Borrows `fd`: the caller closes it, whatever the result.
tl::expected<std::string, ReadError> read_open_file(int fd, const std::string& name, size_t limit,
                                                    Owner owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(name, errno);
  if (!S_ISREG(st.st_mode)) {
    return refuse(ReadErrorKind::kNotRegular, name + " is not a regular file");
  }
  if (owner == Owner::kThisUser && st.st_uid != ::geteuid()) {
    return refuse(ReadErrorKind::kNotOwned, name + " belongs to another user");
  }
  const std::string too_large = name + " is too large (over " + std::to_string(limit) + " bytes)";
  if (static_cast<uintmax_t>(st.st_size) > limit) {
    return refuse(ReadErrorKind::kTooLarge, too_large);
  }
  // One byte past the limit is asked for, so that a file which grew after fstat is
  // caught without reading all of it.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    // The buffer doubles but stops at limit + 1. With a limit of 64 and an announced size of 0 it
    // goes 1, 2, 4 and so on to 64, then 65; filling all 65 proves the file too large.
    if (filled == bytes.size()) {
      if (filled > limit) return refuse(ReadErrorKind::kTooLarge, too_large);
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(name, errno);
    }
    // A short read is not the end; just a read of 0 bytes is.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > limit) return refuse(ReadErrorKind::kTooLarge, too_large);
  // Cuts off the unused zero bytes of the buffer.
  bytes.resize(filled);
  return bytes;
}

}  // namespace

tl::expected<std::string, ReadError> read_small_file_at(int folder,
                                                        const std::filesystem::path& name,
                                                        size_t limit, ReadRules rules) {
  const int flags = kOpenFlags | (rules.links == Links::kRefuse ? O_NOFOLLOW : 0);
  int fd = -1;
  do {
    fd = ::openat(folder, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(name.string(), errno, rules.links);
  auto result = read_open_file(fd, name.string(), limit, rules.owner);
  ::close(fd);
  return result;
}

tl::expected<std::string, ReadError> read_small_file(const std::filesystem::path& path,
                                                     size_t limit, ReadRules rules) {
  // AT_FDCWD makes a relative path start at the current directory.
  return read_small_file_at(AT_FDCWD, path, limit, rules);
}

}  // namespace quenlo::support
