// The user's desktop learns about a self-updating bundle: its desktop entry and icons are
// written into the user's data folder ($XDG_DATA_HOME/applications and
// $XDG_DATA_HOME/icons/hicolor), with the program named by the bundle's absolute path, so
// the launcher, the dock and the window switcher show Quenlo with its icon and start it.
//
// The entry written is the bundle's own share/applications/com.quenlo.desktop.desktop with
// Exec and TryExec set to the bundle's program (Exec quoted so that every path starts
// that very file; the entry is rewritten by support/desktop_file.h, which writes the
// autostart entry and the Debian package's entry too) and an X-Quenlo-Bundle key holding the
// bundle's path. That key is the program's mark: an entry without it was made by someone
// else (the user, another installer) and is never touched, nor are the icons beside it.
// Files are written only when missing or different, each through the atomic writer, icons
// first and the entry last, so a launcher never sees an entry whose icon is missing. After
// the bundle moves or an update brings new files, the next start rewrites what changed.
// With two bundles of the program in different places, the entry names the one started
// last: a start that finds the program already running hands over to it and ends before
// it writes anything, so a copy never takes the entry from the one the user is using.
//
// Threads: any thread; the program calls it once from its update thread, off the path to
// the first window. It keeps no state.
// Ownership: plain values in and out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenlo::desktop {

inline constexpr char kDesktopEntryName[] = "com.quenlo.desktop.desktop";
inline constexpr char kBundleMarkKey[] = "X-Quenlo-Bundle";

enum class Registration {
  kWritten,    // at least one file was written
  kUnchanged,  // every file was already as it should be
  kNotOurs,    // an entry without the mark is in the way; nothing was written
};

// The bundle's desktop entry text turned into the one for this user: Exec and TryExec of
// the main group name `bundle`/quenlo, and the mark names `bundle`. Fails for a path a
// desktop entry cannot carry (control characters, invalid UTF-8, not absolute).
[[nodiscard]] tl::expected<std::string, std::string> desktop_entry_for_bundle(
    std::string_view bundle_entry, const std::filesystem::path& bundle);

// The same for any program path: Exec and TryExec of the main group name `program`, and
// when `bundle_mark` is given, the mark names it (any mark the text had is dropped). The
// Debian package's entry is made this way, without a mark.
[[nodiscard]] tl::expected<std::string, std::string> desktop_entry_for_program(
    std::string_view entry, const std::filesystem::path& program,
    const std::optional<std::filesystem::path>& bundle_mark);

// True when the entry's main group holds the X-Quenlo-Bundle key.
bool carries_bundle_mark(std::string_view entry);

// Writes the entry and icons of `bundle` into `data_home` as described above. An error
// names the file that could not be read or written.
[[nodiscard]] tl::expected<Registration, std::string> register_desktop_entry(
    const std::filesystem::path& bundle, const std::filesystem::path& data_home);

// The user's data folder (platform/user_folders.h); empty when none is usable.
std::filesystem::path user_data_home();

}  // namespace quenlo::desktop
