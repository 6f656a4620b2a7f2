#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/random.h"
#include "support/write_all.h"

namespace quenlo::support {
namespace {

tl::unexpected<FileError> error(std::string_view what, const std::filesystem::path& path, int err) {
  return tl::unexpected(
      FileError{std::string(what) + " " + path.string() + ": " + std::strerror(err)});
}

// A name nobody else picks: the pid keeps processes apart, the random part keeps
// threads and stale leftovers apart.
std::string temp_name(const std::filesystem::path& target) {
  unsigned char bytes[8];
  random_bytes(bytes);
  uint64_t r = 0;
  for (unsigned char b : bytes) r = (r << 8) | b;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, "%ld.%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(r));
  return "." + target.filename().string() + ".tmp." + suffix;
}

// The file `path` names once symbolic links are followed: `path` itself when it is no
// link or names nothing.
tl::expected<std::filesystem::path, FileError> resolve_links(const std::filesystem::path& path) {
  // As many links as the system follows when it resolves a path itself.
  constexpr int kMaxLinks = 40;
  std::filesystem::path target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;
      return error("inspect", target, errno);
    }
    if (!S_ISLNK(st.st_mode)) return target;
    if (hops == kMaxLinks) return error("follow", path, ELOOP);
    std::error_code ec;
    std::filesystem::path link = std::filesystem::read_symlink(target, ec);
    if (ec) return error("follow", target, ec.value());
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
}

// The whole content written over the file itself, which is then cut to its length and
// flushed; for a folder that takes no new file.
tl::expected<void, FileError> rewrite_in_place(const std::filesystem::path& target,
                                               std::string_view contents) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return error("open", target, errno);
  auto give_up = [&](std::string_view what, int err) {
    ::close(fd);
    return error(what, target, err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return give_up("inspect", errno);
  // Swapped for something else since it was looked at.
  if (!S_ISREG(st.st_mode)) return give_up("rewrite", EINVAL);
  if (!write_all(fd, contents)) return give_up("write", errno);
  if (::ftruncate(fd, static_cast<off_t>(contents.size())) != 0) return give_up("truncate", errno);
  if (::fsync(fd) != 0) return give_up("flush", errno);
  if (::close(fd) != 0) return error("close", target, errno);
  return {};
}

}  // namespace

tl::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                    std::string_view contents, Access access) {
  // 1. The file the path stands for: a link is followed, never replaced.
  auto resolved = resolve_links(path);
  if (!resolved) return tl::unexpected(resolved.error());
  const std::filesystem::path& target = *resolved;
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  // 2. A file there that this process may not write stays as it is.
  struct stat old {};
  const bool replaces_file = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (replaces_file && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return error("replace", target, errno);
  }

  // 3. A new file beside the target, so the rename stays within one file system.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / temp_name(target);
    // A private file is private from its creation: no moment in which another user could
    // open it.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                access == Access::Private ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) {
      // A folder that takes no new file, around a file that may be written.
      if ((errno == EACCES || errno == EPERM) && replaces_file) {
        return rewrite_in_place(target, contents);
      }
      return error("create", temp, errno);
    }
  }
  if (fd < 0) return error("create", temp, EEXIST);

  auto give_up = [&](std::string_view what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return error(what, temp, err);
  };

  // 4. The replaced file's permission bits, before any content is in the new file.
  if (replaces_file && ::fchmod(fd, old.st_mode & 0777) != 0) {
    return give_up("set the permissions of", errno);
  }

  // 5. The content, flushed: a rename must never expose a file whose blocks are not
  // yet on disk.
  if (!write_all(fd, contents)) return give_up("write", errno);
  if (::fsync(fd) != 0) return give_up("flush", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up("close", errno);

  // 6. The switch: atomic for anyone who opens the path.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return error("replace", target, err);
  }

  // 7. The folder entry itself, so the new name survives a power cut.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return error("open folder", folder, errno);
  int synced = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (synced != 0 && err != EINVAL) return error("flush folder", folder, err);
  return {};
}

}  // namespace quenlo::support
