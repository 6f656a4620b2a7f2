// The user's own folders (home, data, config, cache) found by one rule, and the private
// folders the program keeps its data and cache in.
//
// The rule: the home folder is $HOME when it is an absolute path, otherwise the home the
// password database gives this user (when that is absolute); a relative or empty HOME
// is unusable, as is a relative XDG_* variable. The data, config and cache folders are
// $XDG_DATA_HOME, $XDG_CONFIG_HOME and $XDG_CACHE_HOME when absolute, otherwise
// ~/.local/share, ~/.config and ~/.cache under that home. The download folder is
// $XDG_DOWNLOAD_DIR when absolute, otherwise XDG_DOWNLOAD_DIR in user-dirs.dirs of the
// config folder, read the way GLib reads it: a double-quoted value that is "$HOME"
// followed by a relative part, or an absolute path; a later line overrides an earlier
// one. Every part of the program that needs one of these folders asks user_folder(), so
// all of them agree.
//
// Threads: any thread. user_folder() reads the environment, which no thread of the
// program changes while it runs (and, for Download, the user's user-dirs.dirs).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/types.h"

namespace quenlo::platform {

enum class UserFolder { Home, Data, Config, Cache, Download, Temp };

// What the rule looks at; current() reads this process's environment and the password
// database.
struct UserEnvironment {
  std::optional<std::string> home;  // $HOME
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> passwd_home;  // this user's home in the password database
  std::optional<std::string> xdg_download_dir;
  std::optional<std::string> tmpdir;  // $TMPDIR

  static UserEnvironment current();
};

// The folder, or nothing when no usable home is known (and the XDG variable, if the
// folder has one, is unusable too); for Download, nothing when the system names none.
// Temp is $TMPDIR when set and not empty, otherwise the system's temporary folder.
std::optional<std::filesystem::path> user_folder(
    UserFolder folder, const UserEnvironment& env = UserEnvironment::current());

// Makes `folder` a folder only its owner can enter: creates it (and missing parents,
// with the usual modes) as 0700, or takes the group and other bits off an existing one;
// then takes the same bits off every folder and file inside it (symbolic links are not
// followed), so what it holds is 0700 for folders and at most 0600 for files. Entries
// it cannot change (another user's) are left as they are. Fails when the folder cannot
// be made, is not a folder, or its own mode cannot be set.
Status make_private_folder(const std::filesystem::path& folder);

// Creates `file` empty with mode 0600 when it does not exist, or takes the group and
// other bits off an existing regular file. Programs that create the file later keep its
// mode (SQLite gives its journal files the mode of the database).
Status make_private_file(const std::filesystem::path& file);

}  // namespace quenlo::platform
