// The GTK runtime: one GtkApplication, the default GLib main loop, the windows, the menu
// bar and alerts. Private to platform/gtk/.
//
// Threads: as platform/runtime.h says: post() and request_exit() from any thread,
// everything else on the main thread (the thread that called start()).
// Ownership: owns its GtkApplication reference and every WindowImpl it creates; windows
// are never destroyed while the runtime lives.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gtk/compat.h"
#include "platform/prepared_alert.h"
#include "platform/runtime.h"

namespace quenlo::platform::gtk {

class WindowImpl;

class RuntimeImpl final : public Runtime, public AlertPreparer {
 public:
  // Takes over the reference to `app`, which must already be registered.
  explicit RuntimeImpl(GtkApplication* app);
  ~RuntimeImpl() override;
  RuntimeImpl(const RuntimeImpl&) = delete;
  RuntimeImpl& operator=(const RuntimeImpl&) = delete;

  Result<Window*> create_window(WindowConfig config) override;
  Window* window(const std::string& label) override;
  std::vector<Window*> windows() override;
  Status set_menu(std::vector<Menu> menus, AboutInfo about) override;
  int run(std::function<void()> on_ready, std::function<void(AppEvent&)> on_event) override;
  bool post(std::function<void()> job) override;
  void request_exit(int code) override;
  bool on_main_thread() const override;
  void show_alert(AlertRequest request, std::function<void(AlertResponse)> done) override;
  // The alert's dialog built and realized (style, fonts, its X window), not yet mapped.
  std::unique_ptr<PreparedAlert> prepare_alert(AlertRequest request) override;
  // The session bus's notification service, made on first use (notifier.cpp).
  Notifier* notifier() override;
  // The tray item and the launcher count on the session bus, made on first use
  // (tray.cpp, launcher_count.cpp).
  Tray* tray() override;
  LauncherCount* launcher_count() override;

  std::optional<std::string> default_handler_name(std::string_view scheme) override;
  void use_activation_token(const std::string& token) override;
  void after_questions(std::function<void()> job) override;

  // Main thread: hands one event to the application's handler (dropped before run()).
  void deliver(AppEvent& event);
  // Main thread: carries out a menu item's action, as its menu-bar item does.
  void perform(MenuAction action);
  // The menu action whose key this press is, if any.
  std::optional<MenuAction> shortcut_action(const GdkEventKey* event) const;
  // The application menu as a pop-up menu for `window` (the menu bar's items, labels,
  // keys and actions, without the items that do nothing on this desktop); made once per
  // window, owned by the window. Null before set_menu.
  GtkWidget* popup_menu_for(GtkWidget* window);
  // Main thread: runs `job` now, or posts it when called from another thread.
  bool run_on_main(std::function<void()> job);
  GtkApplication* application() const { return m_app; }
  // Calls of main-thread-only methods made from another thread so far. Each one also
  // stops a debug build at once.
  int thread_violations() const { return m_thread_violations.load(); }

 private:
  static void on_activate(GApplication* app, gpointer self) noexcept;
  static void on_open(GApplication* app, GFile** files, gint n_files, gchar* hint,
                      gpointer self) noexcept;
  static gboolean on_loop_started(gpointer self) noexcept;
  static void on_menu_action(GSimpleAction* action, GVariant* parameter, gpointer self) noexcept;
  static void on_popup_item(GtkMenuItem* item, gpointer self) noexcept;

  // Every main-thread-only entry point calls this first.
  void note_thread_use() const;
  // Main thread, after the loop: gives up the single-instance claim.
  void release_instance();
  WindowImpl* active_window();
  void show_about();
  // Main thread, during a quit: asks the page of window `index` and the ones after it
  // whether they may go; the loop ends with `code` when all agreed.
  void ask_next_page(size_t index, int code);

  GtkApplication* m_app = nullptr;
  GMainLoop* m_loop = nullptr;
  std::thread::id m_main_thread;
  std::vector<std::unique_ptr<WindowImpl>> m_windows;

  std::function<void()> m_on_ready;
  std::function<void(AppEvent&)> m_on_event;
  bool m_running = false;
  bool m_quit_requested = false;  // an exit was carried out before the loop started
  bool m_leaving = false;         // a quit waits for the pages' answers
  int m_exit_code = 0;
  std::atomic<bool> m_accepting_jobs{true};
  mutable std::atomic<int> m_thread_violations{0};

  std::unique_ptr<Notifier> m_notifier;
  std::unique_ptr<Tray> m_tray;
  std::unique_ptr<LauncherCount> m_launcher_count;
  AboutInfo m_about;
  GtkWidget* m_about_dialog = nullptr;
  std::vector<Menu> m_menus;
  // The menu's keys, parsed: acted on only when the page leaves the key unhandled.
  struct Shortcut {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    bool shift_free = false;  // matches with or without Shift held
    MenuAction action = MenuAction::Separator;
  };
  std::vector<Shortcut> m_shortcuts;
};

}  // namespace quenlo::platform::gtk
