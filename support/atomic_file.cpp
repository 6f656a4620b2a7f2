#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quenlo::support {
namespace {

tl::unexpected<FileError> error(std::string_view what, const std::filesystem::path& path, int err) {
  return tl::unexpected(FileError{std::string(what) + " " + path.string() + ": " + std::strerror(err)});
}

// A name nobody else picks: the pid keeps processes apart, the random part keeps
// threads and stale leftovers apart.
std::string temp_name(const std::filesystem::path& target) {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<uint64_t> counter{0};
    r = (static_cast<uint64_t>(::time(nullptr)) << 20) ^ counter.fetch_add(1);
  }
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, "%ld.%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(r));
  return "." + target.filename().string() + ".tmp." + suffix;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

tl::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                    std::string_view contents) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  // 1. A new file beside the target, so the rename stays within one file system.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / temp_name(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return error("create", temp, errno);
  }
  if (fd < 0) return error("create", temp, EEXIST);

  auto give_up = [&](std::string_view what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return error(what, temp, err);
  };

  // 2. The content, flushed: a rename must never expose a file whose blocks are not
  // yet on disk.
  if (!write_all(fd, contents)) return give_up("write", errno);
  if (::fsync(fd) != 0) return give_up("flush", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up("close", errno);

  // 3. The switch: atomic for anyone who opens the path.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return error("replace", path, err);
  }

  // 4. The folder entry itself, so the new name survives a power cut.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return error("open folder", folder, errno);
  int synced = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (synced != 0 && err != EINVAL) return error("flush folder", folder, err);
  return {};
}

}  // namespace quenlo::support
