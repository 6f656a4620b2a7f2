// Start at Login: the per-user XDG autostart entry, $XDG_CONFIG_HOME/autostart/
// com.quenlo.desktop.desktop, that the desktop's session runs at login. The entry starts
// the program with kHiddenSwitch: the window stays hidden while the service's page loads
// in the background, so its notifications and unread count work from the start; the
// tray item or the launcher shows the window.
// XDG Autostart Specification: https://specifications.freedesktop.org/autostart-spec/latest/
//
// The entry the program writes carries the key X-Quenlo-Autostart: an entry in that place
// without it is the user's own (hand-made, or another tool's) and is never written or
// removed. A desktop's session settings may switch the program's entry off in place
// (Hidden=true, X-GNOME-Autostart-enabled=false); it then counts as off. The entry follows
// the launcher entry: it names the copy of the program started last (follow()).
//
// Threads: any thread. Autostart keeps no state beyond its paths: every call reads the
// file again. The program reads it on the main thread (menu) and rewrites it from its
// update thread at start (follow); each write replaces the whole file atomically.
// Ownership: plain values in and out.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace quenlo::desktop {

// The command-line switch of a start at login: the window stays hidden, the page loads.
inline constexpr char kHiddenSwitch[] = "--hidden";
// The key that marks the program's own autostart entry.
inline constexpr char kAutostartMarkKey[] = "X-Quenlo-Autostart";

// What is in the autostart place now.
struct AutostartState {
  bool on = false;   // an entry there starts a program at login
  bool ours = true;  // absent, or the program's own entry: the program may change it
};

class Autostart {
 public:
  // `config_home` is the user's config folder (platform/user_folders.h); `program` the
  // running program's absolute path. `app_name` and `icon` fill Name and Icon.
  Autostart(std::filesystem::path config_home, std::filesystem::path program, std::string app_name,
            std::string icon);

  // The entry's path.
  std::filesystem::path path() const;
  // The entry the program writes for itself.
  [[nodiscard]] tl::expected<std::string, std::string> entry() const;

  // Reads the place. A file that cannot be read, or something else than a file, counts
  // as the user's own.
  AutostartState state() const;
  // Writes the program's entry. Fails when the user's own entry is in the way or the
  // file cannot be written.
  [[nodiscard]] tl::expected<void, std::string> enable() const;
  // Removes the program's entry. Fails when the user's own entry is there (it stays).
  [[nodiscard]] tl::expected<void, std::string> disable() const;
  // At start: when the program's own entry is there and on, makes it name this program
  // (another copy may have written it). True when it was rewritten.
  [[nodiscard]] tl::expected<bool, std::string> follow() const;

 private:
  std::filesystem::path m_config_home;
  std::filesystem::path m_program;
  std::string m_app_name;
  std::string m_icon;
};

}  // namespace quenlo::desktop
