// How a program running as root finds the bundle it was started from and holds it: the
// file the system says this process executes (never an argument or the environment), the
// chain of folders from "/" down to the bundle, each opened relative to the one before it
// and never through a link, and the descriptors of the bundle and of the folder that holds
// it. What counts as acceptable at each step is the caller's to say: the walk shows each
// folder's status in plain values and stops at the first the caller refuses, before it
// opens anything below it.
//
// Linux: /proc/self/exe, openat with O_PATH | O_NOFOLLOW for the folders above the
// bundle's parent. A macOS backend would ask the kernel for the process's executable path
// and walk with openat and O_NOFOLLOW the same way.
//
// Threads: any thread; nothing is shared between calls.
// Ownership: the descriptors returned belong to the caller (UniqueFd closes them).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/files.h"

namespace quenlo::platform {

// What the file system says about one entry, in plain values; a link is not followed.
struct EntryStatus {
  enum class Kind { kOther, kFolder, kRegularFile };
  Kind kind = Kind::kOther;
  uid_t owner = 0;
  unsigned mode = 0;  // the permission bits, with the set-ID and sticky bits
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const EntryStatus&) const = default;
};

// Where a folder sits on the way from "/" to the bundle.
enum class ChainPlace {
  kRoot,    // "/" itself
  kAbove,   // a folder above the bundle (its parent included)
  kBundle,  // the bundle folder
};

// Says why a folder on the way is refused, or nothing to go on. `path` is the folder's
// absolute path as walked.
using ChainCheck = std::function<std::optional<std::string>(
    ChainPlace place, const std::string& path, const EntryStatus& status)>;

struct OwnBundle {
  UniqueFd parent;          // the folder that holds the bundle
  UniqueFd bundle;          // the bundle folder, open for reading
  std::string parent_path;  // "/" when the bundle sits in "/"
  std::string name;         // the bundle's name in its parent
  std::string bundle_path;  // the bundle's absolute path
  std::string executable;   // the absolute path of the file that runs
  EntryStatus bundle_status;
  // The program's file in the bundle, checked to be the very file that runs.
  EntryStatus program_status;
};

// Finds the file this process executes, walks from "/" to the folder that holds it (the
// bundle) with `check` asked at every folder, and checks that the entry of that name in
// the bundle is a regular file and the very file that runs. The failure is a line of
// text: the check's refusal as it gave it, or what could not be found or opened.
[[nodiscard]] tl::expected<OwnBundle, std::string> open_own_bundle(const ChainCheck& check);

}  // namespace quenlo::platform
