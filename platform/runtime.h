// The application runtime seam: the event loop, the one window, the menu bar and the
// native alert. The Linux backend is platform/gtk/; unit tests use tests/fake_platform.
//
// Threads: create_window, window, set_menu and run are main-thread only. post and
// request_exit may be called from any thread. show_alert is main-thread only and never
// blocks: the answer arrives later through its callback, on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/notifier.h"
#include "platform/tray.h"
#include "platform/types.h"
#include "platform/window.h"

namespace quenlo::platform {

enum class WindowEventKind { Resized, Moved, CloseRequested, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  std::string label;
  PhysicalSize size;          // Resized: the new inner size
  PhysicalPosition position;  // Moved: the new outer position
};

enum class AppEventKind {
  Ready,          // the event loop runs; the setup step has just run
  Reopen,         // the program was launched again while running
  Open,           // the program was launched again with a link: `link`
  Window,         // an event of one window
  ExitRequested,  // quit was asked for, with a code
  Exit,           // the loop is ending; the last event
};

// One application event. Handlers see it in turn; `prevent_default` lets one of them
// veto a close request or an exit request.
struct AppEvent {
  AppEventKind kind = AppEventKind::Ready;
  WindowEvent window;
  int exit_code = 0;             // ExitRequested
  std::string link;              // Open: the link as the launcher gave it, not yet judged
  bool prevent_default = false;  // CloseRequested, ExitRequested
};

// The menu bar. Every item performs a standard action of the window or of its page; the
// program adds no actions.
enum class MenuAction {
  Separator,
  About,
  Services,
  Hide,
  HideOthers,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Zoom,
  // The page: its history, its zoom, finding text in it and printing it.
  Back,
  Forward,
  ZoomIn,
  ZoomOut,
  ActualSize,
  Find,
  Print,
};

// A menu item's key: modifiers and one character key or one named key. Primary is the
// platform's command modifier (Control on Linux, Command on a Mac); each backend spells the
// key its own way.
struct MenuKey {
  enum Modifier : uint8_t { kPrimary = 1, kShift = 2, kAlt = 4, kSuper = 8 };
  // Keys that are no character. Back and Forward are the keyboard's own history keys.
  enum class Named : uint8_t { None, Left, Right, Back, Forward, KeypadPlus, KeypadMinus };
  uint8_t modifiers = 0;  // Modifier bits
  // A lower-case ASCII letter or digit, or one of "+-="; 0 for a named key or no key. A
  // key typed with Shift on common layouts ("+") matches with or without Shift held.
  char key = 0;
  Named named = Named::None;

  bool empty() const { return key == 0 && named == Named::None; }
  friend bool operator==(const MenuKey&, const MenuKey&) = default;
};

struct MenuItem {
  std::string label;
  MenuKey key;  // empty for none; the key the menu shows
  MenuAction action = MenuAction::Separator;
  // Further keys for the same action, not shown (Control-= besides Control-+).
  std::vector<MenuKey> more_keys = {};
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

struct AboutInfo {
  std::string name;
  std::string version;
  std::string copyright;
  // Lines shown under the version (for instance why updates are off); empty for none.
  std::string comments;
  // The logo above the name: a PNG file's bytes; empty for the toolkit's default.
  std::vector<uint8_t> logo_png;
  // Asked each time the panel is shown: lines that change while the program runs (how
  // many links were refused), shown under `comments`; empty for none.
  std::function<std::string()> status = {};
};

enum class AlertLevel { Info, Warning, Error };

// A native alert that belongs to no window. Absent labels mean "no such button",
// except the default button, whose absent label means the system's own OK label.
struct AlertRequest {
  std::string title;
  std::string message;
  AlertLevel level = AlertLevel::Info;
  std::optional<std::string> default_label;
  std::optional<std::string> alternate_label;
  std::optional<std::string> other_label;
};

enum class AlertResponse { Default = 0, Alternate = 1, Other = 2, Cancel = 3, Failed = 4 };

class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual Result<Window*> create_window(WindowConfig config) = 0;
  // nullptr when no window has that label.
  virtual Window* window(const std::string& label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual Status set_menu(std::vector<Menu> menus, AboutInfo about) = 0;

  // Runs the event loop until an exit request is carried out. `on_event` receives every
  // application event; `on_ready` runs once when the loop has started, before the Ready
  // event is delivered. Returns the exit code of the request that ended the loop.
  virtual int run(std::function<void()> on_ready, std::function<void(AppEvent&)> on_event) = 0;

  // Any thread. Queues `job` on the main loop; false when the loop is gone.
  virtual bool post(std::function<void()> job) = 0;
  // Any thread. Delivers ExitRequested with `code`; unless prevented, the loop ends.
  virtual void request_exit(int code) = 0;
  // True on the thread that runs the event loop.
  virtual bool on_main_thread() const = 0;

  virtual void show_alert(AlertRequest request, std::function<void(AlertResponse)> done) = 0;

  // Main thread: the desktop's notification service; nullptr when there is none.
  virtual Notifier* notifier() { return nullptr; }
  // Main thread: the program's tray item and its launcher's count; nullptr when the
  // desktop can have neither (no session bus).
  virtual Tray* tray() { return nullptr; }
  virtual LauncherCount* launcher_count() { return nullptr; }

  // Main thread: the desktop's permission, received with a user's action elsewhere (a
  // click on a notification, on a tray icon), to bring a window forward: an
  // xdg-activation token on Wayland, a startup-notification id on X11. The next show or
  // focus of a window uses it. Without one, a Wayland desktop may only flag the window.
  virtual void use_activation_token(const std::string& token) { (void)token; }

  // Main thread: runs `job` now, or, while a question is on screen (a page's alert(),
  // confirm() or prompt(), an alert of the program's), once the last one is answered.
  // The job never answers a question itself.
  virtual void after_questions(std::function<void()> job) {
    const std::function<void()> now = std::move(job);
    if (now) now();
  }

  // Main thread: the name the user knows the default application for URLs of `scheme`
  // by ("Zoom"), or nothing when none is registered.
  virtual std::optional<std::string> default_handler_name(std::string_view scheme) = 0;
};

}  // namespace quenlo::platform
