/*
 * Finds, deletes and reopens the package kept on disk between runs. Mapping opens the file once,
 * checks that descriptor with fstat and maps the same descriptor, so the file checked is the file
 * mapped even if the path changes meanwhile.
 */
#include "update/download_folder.h"

#include <fcntl.h>
#include <quenlo/build_config.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/user_folders.h"

namespace quenlo::update {

namespace fs = std::filesystem;

std::optional<fs::path> download_cache_folder() {
  auto cache = platform::user_folder(platform::UserFolder::Cache);
  if (!cache) return std::nullopt;
  return *cache / build::kApplicationId / "update";
}

void forget_download(const fs::path& folder) {
  // Results are ignored: a file that is already gone is no failure, so repeated calls do no harm.
  unlink((folder / kPartialFileName).c_str());
  unlink((folder / kPartialStateName).c_str());
}

bool is_private_package_file(const struct stat& st) {
  // The mask 077 covers every group and other bit: mode 0600 passes, 0640 leaves 040 and is
  // refused.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
         st.st_nlink == 1 && st.st_size > 0;
}

tl::expected<PackageBytes, UpdateFailure> map_kept_package(const fs::path& folder) {
  const fs::path path = folder / kPartialFileName;
  auto failed = [&](const std::string& why) {
    return tl::unexpected(
        UpdateFailure{FailureKind::kIo, "cannot use " + path.string() + ": " + why});
  };
  // O_NOFOLLOW refuses a symbolic link only as the last path component.
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failed(std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return failed(std::strerror(errno));
  if (!is_private_package_file(st)) return failed("not a private package file of this user's");
  auto mapped = PackageBytes::map_file(fd.get(), static_cast<size_t>(st.st_size));
  if (!mapped) return failed(mapped.error());
  return std::move(*mapped);
}

}  // namespace quenlo::update
