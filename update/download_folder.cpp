/*
 * Builds the paths of the folders for a kept release package, deletes the package and its state
 * file, and copies a kept package into memory. A read opens the file once, checks that descriptor,
 * then copies in bounded chunks. Any failure on the way drops the bytes read so far and returns
 * kIo with the path and reason.
 */
#include "update/download_folder.h"

#include <fcntl.h>
#include <quenlo/build_config.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/user_folders.h"

namespace quenlo::update {

namespace fs = std::filesystem;

std::optional<fs::path> download_folder() {
  auto data = platform::user_folder(platform::UserFolder::Data);
  if (!data) return std::nullopt;
  return *data / build::kApplicationId / "update";
}

std::optional<fs::path> earlier_download_folder() {
  auto cache = platform::user_folder(platform::UserFolder::Cache);
  if (!cache) return std::nullopt;
  return *cache / build::kApplicationId / "update";
}

void forget_download(const fs::path& folder) {
  // Results are ignored, so a file that is already gone does not stop the second deletion.
  unlink((folder / kPartialFileName).c_str());
  unlink((folder / kPartialStateName).c_str());
}

bool is_private_package_file(const struct stat& st) {
  // The mask 077 covers group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
         st.st_nlink == 1 && st.st_size > 0;
}

tl::expected<PackageBytes, UpdateFailure> read_kept_package(const fs::path& folder) {
  const fs::path path = folder / kPartialFileName;
  auto failed = [&](const std::string& why) {
    return tl::unexpected(
        UpdateFailure{FailureKind::kIo, "cannot use " + path.string() + ": " + why});
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return failed(std::strerror(errno));
  struct stat st {};
  // Checks the open descriptor, not the path, so replacing the name meanwhile cannot swap in an
  // unchecked file.
  if (fstat(fd.get(), &st) != 0) return failed(std::strerror(errno));
  if (!is_private_package_file(st)) return failed("not a private package file of this user's");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > build::kMaxPackageBytes) return failed("larger than a package may be");
  // Read, not mapped: a mapping would show later changes to the file, and one that shrinks
  // under it would end this process with SIGBUS.
  PackageBytes bytes;
  std::vector<uint8_t> buffer(256 * 1024);
  // Each read is capped at what remains of the checked size, so bytes appended later are ignored.
  // With full reads, 600 KiB arrives as 256, 256 and 88.
  while (bytes.size() < size) {
    const ssize_t n =
        read(fd.get(), buffer.data(), std::min<uint64_t>(buffer.size(), size - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) return failed("it shrank while it was read");
    if (!bytes.append({buffer.data(), static_cast<size_t>(n)}))
      return failed("not enough memory to hold it");
  }
  bytes.shrink_to_fit();
  return bytes;
}

}  // namespace quenlo::update
