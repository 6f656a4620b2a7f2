#include "update/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/random.h"

namespace quenlo::update {
namespace {

using platform::UniqueFd;

std::string error_text(int value) { return std::strerror(value); }

// The names in the folder open as `folder_fd`, without "." and "..". Read through a
// descriptor of its own, so the caller's descriptor keeps its position.
tl::expected<std::vector<std::string>, int> folder_names(int folder_fd) {
  const int own = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return tl::unexpected(errno);
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    const int error = errno;
    close(own);
    return tl::unexpected(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) return tl::unexpected(error);
  return names;
}

// Gives the folder `name` in `parent_fd` search and read permission for its owner,
// through a descriptor of the folder itself (O_PATH, which needs no permission on the
// folder) and its /proc/self/fd name, which names that very inode: a link put in the
// folder's place is never followed.
bool open_up(int parent_fd, const std::string& name) {
  UniqueFd fd(openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  return chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0;
}

tl::expected<void, std::string> walk_folder(int folder_fd, const std::string& prefix,
                                            const TreeVisitor& visit, OpenUp open_up_folders) {
  auto names = folder_names(folder_fd);
  if (!names) {
    return tl::unexpected("cannot read " + (prefix.empty() ? std::string(".") : prefix) + ": " +
                          error_text(names.error()));
  }
  for (const std::string& name : *names) {
    std::string path = name;
    if (!prefix.empty()) path = std::string(prefix).append("/").append(name);
    struct stat st {};
    if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return tl::unexpected("cannot read " + path + ": " + error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (auto visited = visit({folder_fd, name, path, st, -1}); !visited) return visited;
      continue;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd child(openat(folder_fd, name.c_str(), flags));
    if (!child.valid() && errno == EACCES && open_up_folders == OpenUp::kYes &&
        open_up(folder_fd, name)) {
      child.reset(openat(folder_fd, name.c_str(), flags));
    }
    if (!child.valid()) return tl::unexpected("cannot open " + path + ": " + error_text(errno));
    // The folder opened must be the one looked at: not a link, not swapped since.
    struct stat opened {};
    if (fstat(child.get(), &opened) != 0 || file_id(opened) != file_id(st))
      return tl::unexpected(path + " changed while it was read");
    if (open_up_folders == OpenUp::kYes && (opened.st_mode & S_IRWXU) != S_IRWXU &&
        opened.st_uid == geteuid()) {
      // Readable but not writable: its entries could not be removed.
      if (fchmod(child.get(), (opened.st_mode & 07777) | S_IRWXU) != 0)
        return tl::unexpected("cannot open " + path + ": " + error_text(errno));
    }
    if (auto inner = walk_folder(child.get(), path, visit, open_up_folders); !inner) return inner;
    if (auto visited = visit({folder_fd, name, path, opened, child.get()}); !visited)
      return visited;
  }
  return {};
}

}  // namespace

std::optional<FileId> file_id_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return file_id(st);
}

bool names_file(int folder_fd, const std::string& name, const FileId& id) {
  struct stat st {};
  return fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && file_id(st) == id;
}

tl::expected<void, std::string> walk_tree(int folder_fd, const TreeVisitor& visit,
                                          OpenUp open_up_folders) {
  return walk_folder(folder_fd, "", visit, open_up_folders);
}

tl::expected<void, std::string> flush_tree(int folder_fd) {
  // One flush of the file system the tree is on. An fsync of each file and folder asks
  // ext4 for a journal commit and a disk cache flush per file: for a bundle of 5,000 files
  // that took 1.3 to 9 s where this takes 0.2 to 0.4 s, even though it also writes what
  // other programs have left unwritten on the same file system. The unpacking has started
  // each file's writeback as it finished it, so this mostly waits for writes under way.
  // syncfs reports a failed writeback of any file since Linux 5.8.
  if (syncfs(folder_fd) != 0)
    return tl::unexpected("cannot write the new tree to disk: " + error_text(errno));
  return {};
}

bool empty_folder(int folder_fd) {
  auto removed = walk_tree(
      folder_fd,
      [](const TreeEntry& entry) -> tl::expected<void, std::string> {
        const int flags = S_ISDIR(entry.status.st_mode) ? AT_REMOVEDIR : 0;
        if (unlinkat(entry.parent_fd, entry.name.c_str(), flags) != 0 && errno != ENOENT)
          return tl::unexpected("cannot remove " + entry.path + ": " + error_text(errno));
        return {};
      },
      OpenUp::kYes);
  return removed.has_value();
}

bool remove_tree_at(int parent_fd, const std::string& name, std::optional<FileId> expected) {
  struct stat st {};
  if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (expected && file_id(st) != *expected) return false;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent_fd, name.c_str(), 0) == 0;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd folder(openat(parent_fd, name.c_str(), flags));
  if (!folder.valid() && errno == EACCES && open_up(parent_fd, name))
    folder.reset(openat(parent_fd, name.c_str(), flags));
  if (!folder.valid()) return false;
  struct stat opened {};
  if (fstat(folder.get(), &opened) != 0 || file_id(opened) != file_id(st)) return false;
  if ((opened.st_mode & S_IRWXU) != S_IRWXU && opened.st_uid == geteuid())
    (void)fchmod(folder.get(), (opened.st_mode & 07777) | S_IRWXU);
  const bool emptied = empty_folder(folder.get());
  // The name is removed only while it still names the folder that was emptied.
  struct stat now {};
  if (fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      file_id(now) != file_id(opened))
    return false;
  return emptied && unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string random_suffix() {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> random{};
  support::random_bytes(random);
  std::string out;
  for (unsigned char b : random) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

tl::expected<MadeFolder, std::string> make_fresh_folder(int parent_fd, std::string_view prefix) {
  MadeFolder made;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100)
      return tl::unexpected(std::string("cannot find a free name for a work folder"));
    made.name = std::string(prefix) + random_suffix();
    if (mkdirat(parent_fd, made.name.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return tl::unexpected("cannot make a work folder: " + error_text(errno));
  }
  made.fd.reset(
      openat(parent_fd, made.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!made.fd.valid() || fstat(made.fd.get(), &st) != 0 || st.st_uid != geteuid() ||
      (st.st_mode & 0777) != 0700) {
    // Not the folder made a moment ago: its name is left to whoever took it.
    const int error = errno;
    return tl::unexpected(
        "cannot open the work folder " + made.name + " just made" +
        (made.fd.valid() ? std::string(": it was replaced") : ": " + error_text(error)));
  }
  made.id = file_id(st);
  return made;
}

}  // namespace quenlo::update
