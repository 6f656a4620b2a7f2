// Where a download started by a page is saved: the user's download folder, and a file
// name there that no other file has, reserved by creating the file.
//
// Threads: any thread. reserve_download is safe to call concurrently, also from other
// processes: the name is claimed with O_CREAT|O_EXCL, so two callers never get the same
// file. Ownership: returned paths are copies; the reserved (empty) file belongs to the
// caller, who writes the download into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenlo::navigation {

struct DownloadError {
  std::string message;
};

// The environment the download folder is looked up in; empty optionals are unset
// variables.
struct DownloadEnvironment {
  std::optional<std::string> xdg_download_dir;  // $XDG_DOWNLOAD_DIR
  std::optional<std::string> xdg_config_home;   // $XDG_CONFIG_HOME
  std::optional<std::string> home;              // the home of platform/user_folders.h
};

// The process's own environment.
DownloadEnvironment current_download_environment();

// The user's download folder, or nothing when the system names none:
// 1. $XDG_DOWNLOAD_DIR when it is set to an absolute path;
// 2. otherwise XDG_DOWNLOAD_DIR in user-dirs.dirs of the user's config folder
//    ($XDG_CONFIG_HOME, else ~/.config), read the way GLib reads it: a double-quoted
//    value that is "$HOME" followed by a relative part, or an absolute path.
std::optional<std::filesystem::path> user_download_dir(const DownloadEnvironment& env);

// The folder downloads go to: user_download_dir, else the current working directory.
std::filesystem::path download_folder(const DownloadEnvironment& env);

// A file name that stays inside the folder it is joined to: the last "/"-separated part
// of `suggested`, without leading dots and with control characters replaced by "_", cut
// to the file-system's name length; "download" when nothing usable is left.
std::string safe_download_name(std::string_view suggested);

// Claims the first free name in `folder` for `suggested` (made safe as above): the name
// itself, then stem + " (n)" + extension for n = 1, 2, ..., where the stem is the name up
// to its first "." and the extension the rest. The file is created empty; an existing
// file, folder or link of that name is never touched. The folder is created when
// missing. Returns the full path of the claimed file.
tl::expected<std::filesystem::path, DownloadError> reserve_download(
    const std::filesystem::path& folder, std::string_view suggested);

}  // namespace quenlo::navigation
