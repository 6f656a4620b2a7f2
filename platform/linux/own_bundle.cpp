// This program's own bundle on Linux: the kernel's /proc/self/exe, and the chain of
// folders opened with openat, O_NOFOLLOW and (above the bundle's parent) O_PATH, which
// needs no right to read the folder.
#include "platform/own_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace quenlo::platform {
namespace {

constexpr char kOwnExecutable[] = "/proc/self/exe";

tl::unexpected<std::string> failure(std::string text) { return tl::unexpected(std::move(text)); }

std::string error_text(int value = errno) { return std::strerror(value); }

EntryStatus entry_status(const struct stat& st) {
  EntryStatus status;
  if (S_ISDIR(st.st_mode)) {
    status.kind = EntryStatus::Kind::kFolder;
  } else if (S_ISREG(st.st_mode)) {
    status.kind = EntryStatus::Kind::kRegularFile;
  }
  status.owner = st.st_uid;
  status.mode = static_cast<unsigned>(st.st_mode & 07777);
  status.device = st.st_dev;
  status.inode = st.st_ino;
  return status;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

tl::expected<OwnBundle, std::string> open_own_bundle(const ChainCheck& check) {
  std::array<char, 4096> buffer{};
  const ssize_t n = readlink(kOwnExecutable, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
    return failure("cannot find this program's own file: " + error_text());
  const std::string exe(buffer.data(), static_cast<size_t>(n));
  if (exe.front() != '/' || exe.ends_with(" (deleted)"))
    return failure("this program's own file is gone or was replaced: " + exe);
  std::vector<std::string> parts;
  for (size_t start = 1; start <= exe.size();) {
    size_t end = exe.find('/', start);
    if (end == std::string::npos) end = exe.size();
    if (end > start) parts.push_back(exe.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() < 2) return failure("this program is not inside a bundle: " + exe);
  const std::string program = parts.back();
  parts.pop_back();

  // The chain from "/" to the bundle, each folder opened relative to the one before it,
  // never through a link. The bundle and its parent are opened for reading: the caller
  // makes, syncs and reads entries through them.
  OwnBundle own;
  own.executable = exe;
  UniqueFd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path;
  struct stat st {};
  if (!folder.valid() || fstat(folder.get(), &st) != 0)
    return failure("cannot open /: " + error_text());
  if (auto refused = check(ChainPlace::kRoot, "/", entry_status(st))) return failure(*refused);
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last_two = i + 2 >= parts.size();
    const int flags = (last_two ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(openat(folder.get(), parts[i].c_str(), flags));
    path += "/" + parts[i];
    if (!next.valid() || fstat(next.get(), &st) != 0)
      return failure("cannot open " + path + ": " + error_text());
    const bool is_bundle = i + 1 == parts.size();
    if (auto refused =
            check(is_bundle ? ChainPlace::kBundle : ChainPlace::kAbove, path, entry_status(st)))
      return failure(*refused);
    if (is_bundle) {
      own.parent = std::move(folder);
      own.bundle = std::move(next);
      own.name = parts[i];
      own.bundle_path = path;
      own.bundle_status = entry_status(st);
      break;
    }
    folder = std::move(next);
    own.parent_path = path;
  }
  if (own.parent_path.empty()) own.parent_path = "/";

  // The program in the bundle is the file that runs.
  struct stat running {};
  struct stat found {};
  if (stat(kOwnExecutable, &running) != 0 ||
      fstatat(own.bundle.get(), program.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(found.st_mode) || !same_file(found, running))
    return failure("this program's file is no longer at " + exe);
  own.program_status = entry_status(found);
  return own;
}

}  // namespace quenlo::platform
