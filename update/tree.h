// Working on a folder tree through descriptors only: walking it, writing it to the disk and
// removing it. Every folder is opened relative to the descriptor of the folder that holds
// it, with O_NOFOLLOW, so a name swapped for a symbolic link while the walk runs leads
// nowhere: links are reported as links and never followed, and nothing outside the tree
// is read, written or removed, whatever another user does to the names meanwhile.
//
// Threads: plain functions; any thread. They keep nothing.
// Ownership: descriptors passed in stay the caller's; the ones a walk opens are closed
// before it returns (a TreeEntry's descriptor lives only during its visit).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/files.h"

namespace quenlo::update {

// Which file an entry is, whatever its name.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId file_id(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// The file a descriptor refers to; nothing when fstat fails.
std::optional<FileId> file_id_of(int fd);

// Whether `name` in the folder open as `folder_fd` names the file `id` (a link is not
// followed): the check that a name still names what was opened.
bool names_file(int folder_fd, const std::string& name, const FileId& id);

// Whether anyone but this process's user may add, rename or remove names in the folder
// whose status is `folder`: it belongs to someone else, or has a write bit for group or
// others (with the sticky bit or without: others may still make new names there). Two
// renames in such a folder leave a moment in which someone else can take a name.
inline bool others_may_write(const struct stat& folder) {
  return folder.st_uid != geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

struct TreeEntry {
  int parent_fd;              // the folder that holds the entry
  const std::string& name;    // the entry's name in that folder
  const std::string& path;    // its path below the walked folder ("a/b/c")
  const struct stat& status;  // its status; a link is not followed
  int fd;                     // a folder's own descriptor during the visit; -1 otherwise
};
using TreeVisitor = std::function<tl::expected<void, std::string>(const TreeEntry&)>;

// Whether a walk may give a folder of the tree that it cannot enter (no search permission,
// as an archive may set it) search permission for its owner. Only for trees this
// process made and is about to remove.
enum class OpenUp { kNo, kYes };

// Visits every entry below the folder open as `folder_fd`, depth first, each folder after
// everything in it. The first failure, the visitor's or the walk's own, ends the walk.
[[nodiscard]] tl::expected<void, std::string> walk_tree(int folder_fd, const TreeVisitor& visit,
                                                        OpenUp open_up = OpenUp::kNo);

// Writes everything below the folder open as `folder_fd` to the disk: one syncfs of the
// file system it is on (one journal commit instead of one per file). The unpacking has
// started each file's writeback as it finished it, so this mostly waits for writes
// already under way.
[[nodiscard]] tl::expected<void, std::string> flush_tree(int folder_fd);

// Removes `name` in the folder open as `parent_fd` with everything below it. A folder is
// emptied through its descriptor; a name that is not a folder (a link put in its place)
// is unlinked itself, never followed. With `expected`, only that very file is removed: a
// name that now refers to anything else is left alone. False when something stayed.
bool remove_tree_at(int parent_fd, const std::string& name,
                    std::optional<FileId> expected = std::nullopt);

// Empties the folder open as `folder_fd` without removing it; the same rules as above.
bool empty_folder(int folder_fd);

// Six random letters and digits, for the names of work folders.
std::string random_suffix();

// A work folder this process has just made: its name in the folder it was made in, its
// descriptor, and which file it is.
struct MadeFolder {
  std::string name;
  platform::UniqueFd fd;
  FileId id;
};

// Makes a fresh folder "<prefix><random_suffix()>" in the folder open as `parent_fd`
// (a name already taken is retried with new letters), mode 0700 so that no other user can
// enter it, and opens it without following a link; the folder opened must be this
// process's, with that mode. On failure nothing is left behind.
[[nodiscard]] tl::expected<MadeFolder, std::string> make_fresh_folder(int parent_fd,
                                                                      std::string_view prefix);

}  // namespace quenlo::update
