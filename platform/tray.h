// The program's places on the desktop outside its window, for a program that lives on
// while its window is hidden: an item in the desktop's tray (the status notifier area)
// with a small menu, and a count on the program's launcher icon in the dock or task bar.
//
// Threads: main thread only; handlers are called on the main thread.
// Ownership: the runtime owns its tray and launcher count for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/window.h"

namespace quenlo::platform {

// What the user asked of the tray item.
enum class TrayCommand {
  Show,                // the item was activated (clicked), or "Show" was chosen
  ToggleStartAtLogin,  // the Start at Login item was chosen
  Quit,                // "Quit" was chosen
  MenuOpening,         // the menu is about to open: a moment to bring its state up to date
};

// The item and its menu: Show, the count line (when there is one), a separator, Start at
// Login (a check item), a separator, Quit.
struct TrayItem {
  std::string id;            // stable between runs: the application id
  std::string title;         // the application's name
  std::string icon_name;     // a name of the icon theme
  std::optional<Icon> icon;  // the same picture, for desktops without it in their theme
  std::string show_label;    // "Show Quenlo"
  std::string count_label;   // "3 unread"; empty: no count line
  // A line of the updater's under the count ("Updates have not been confirmed since
  // 2027-01-05"), greyed out; empty: no such line.
  std::string notice_label;
  std::string start_at_login_label;
  bool start_at_login = false;         // the check mark
  bool start_at_login_enabled = true;  // false: shown greyed out
  std::string quit_label;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Puts the item up, or brings it up to date. Where no tray is on the desktop nothing
  // shows and nothing fails; a tray that appears later gets the item then.
  virtual void show(const TrayItem& item) = 0;
  // `activation_token` is the tray's permission, given with the user's click, to bring a
  // window forward (Runtime::use_activation_token); empty when the tray gave none.
  virtual void set_handler(
      std::function<void(TrayCommand command, const std::string& activation_token)> handler) = 0;
};

// The count on the program's launcher entry (the dock's or task bar's icon).
class LauncherCount {
 public:
  virtual ~LauncherCount() = default;
  // Shows `count`; 0 (or less) takes it away.
  virtual void set_count(int64_t count) = 0;
};

}  // namespace quenlo::platform
