// A GTK window whose web view fills it entirely: no title bar is drawn, and the close,
// minimise and zoom buttons float over the page's top-left corner. Private to
// platform/gtk/.
//
// Threads: main thread only.
// Ownership: owned by RuntimeImpl for the process's life; owns its web view. The GTK
// widgets are owned by the toplevel GtkWindow, which is never destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/compat.h"
#include "platform/gtk/find_bar.h"
#include "platform/gtk/webview_impl.h"
#include "platform/window.h"

namespace quenlo::platform::gtk {

class RuntimeImpl;

class WindowImpl final : public Window {
 public:
  static Result<std::unique_ptr<WindowImpl>> create(RuntimeImpl& runtime, WindowConfig config);
  ~WindowImpl() override = default;
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;

  const std::string& label() const override { return m_label; }
  WebView& webview() override { return *m_webview; }

  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status maximize() override;
  Status unmaximize() override;
  Status minimize() override;
  Status set_fullscreen(bool on) override;
  Status set_decorations(bool on) override;
  Status set_inner_size(PhysicalSize size) override;
  Status set_outer_position(PhysicalPosition position) override;
  Status start_dragging() override;

  Result<bool> is_maximized() override { return maximized(); }
  Result<bool> is_minimized() override { return (m_state & GDK_WINDOW_STATE_ICONIFIED) != 0; }
  // The full screen the user chose for the window (F11, the menu, the window manager);
  // a page's element full screen is the page's, not the window's.
  Result<bool> is_fullscreen() override {
    return m_page_fullscreen ? m_fullscreen_before_page : fullscreen() && !m_fullscreen_is_page;
  }
  Result<bool> is_decorated() override { return m_decorated; }
  Result<bool> is_visible() override;
  Result<bool> is_resizable() override;
  Result<bool> is_maximizable() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  bool has_position() override;
  Result<std::optional<size_t>> current_monitor() override;
  Status set_fullscreen_on(size_t monitor) override;

  // Backend-internal.
  GtkWindow* gtk_window() const { return GTK_WINDOW(m_window); }
  WebViewImpl& webview_impl() { return *m_webview; }
  bool maximized() const { return (m_state & GDK_WINDOW_STATE_MAXIMIZED) != 0; }
  bool fullscreen() const { return (m_state & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
  // The close button, Close Window and the window manager's close all land here: the
  // application decides; a window is never destroyed, so an unprevented close hides it.
  void request_close();
  // Find in the page (Edit > Find).
  void show_find_bar() { m_find_bar->open(); }
  // Ends the page's element full screen, if any: the window goes back to what the user
  // had chosen for it at once, the page hears of it shortly after.
  void leave_page_fullscreen();

 private:
  WindowImpl(RuntimeImpl& runtime, std::string label);

  // One mouse press on the web view, kept while the button is held, so that a drag the
  // page asks for later can hand the window manager the press that began it.
  struct Press {
    GdkDevice* device = nullptr;
    guint button = 0;
    gdouble root_x = 0;
    gdouble root_y = 0;
    guint32 time = 0;
    // The pointer has travelled past the drag threshold since (at this time).
    bool moved = false;
    guint32 moved_time = 0;
  };

  // Where a press on the web view landed: on the screen, and where the web view's own
  // window sat on the screen at that moment.
  struct PressSpot {
    double root_x = 0;
    double root_y = 0;
    double origin_x = 0;
    double origin_y = 0;
  };

  void build(const WindowConfig& config);
  // Hands the held press to the window manager's move (on Wayland: the compositor's, with
  // the press's serial); `time` is the event that decided it.
  void begin_move(guint32 time);
  int scale() const;
  void emit_geometry_events();
  // An application event about this window, of `kind`.
  AppEvent window_event(WindowEventKind kind) const;
  void update_buttons();
  // Opens the application menu: under the window buttons for a key, at the pointer for
  // a click.
  void popup_menu(const GdkEvent* trigger, bool at_pointer);
  // The page has seen a key with a modifier (the web view reports it).
  void key_seen(const std::string& key);
  // Main thread, from on_press: makes GDK and the web view count this press as the first
  // of a new click sequence when the window moved under the pointer since the last press.
  void restart_click_count_if_moved(GdkEventButton* event);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) noexcept;
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept;
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) noexcept;
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) noexcept;
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self) noexcept;
  static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer self) noexcept;
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self) noexcept;
  static void on_event_after(GtkWidget*, GdkEvent* event, gpointer self) noexcept;
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) noexcept;
  static gboolean on_key_unhandled(GtkWidget*, GdkEventKey* event, gpointer self) noexcept;
  static gboolean on_page_silent(gpointer self) noexcept;
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) noexcept;
  static void on_close_clicked(GtkButton*, gpointer self) noexcept;
  static void on_minimize_clicked(GtkButton*, gpointer self) noexcept;
  static void on_zoom_clicked(GtkButton*, gpointer self) noexcept;
  static gboolean on_page_enter_fullscreen(WebKitWebView*, gpointer self) noexcept;
  static gboolean on_page_leave_fullscreen(WebKitWebView*, gpointer self) noexcept;
  static gboolean on_refullscreen(gpointer self) noexcept;

  RuntimeImpl& m_runtime;
  std::string m_label;
  std::unique_ptr<WebViewImpl> m_webview;
  GtkWidget* m_window = nullptr;
  GtkWidget* m_buttons = nullptr;
  GdkWindowState m_state = GdkWindowState(0);
  bool m_decorated = true;
  // Between the page's enter-fullscreen and leave-fullscreen: the window fills the screen
  // for one of the page's elements; whether the user had it full screen before.
  bool m_page_fullscreen = false;
  bool m_fullscreen_before_page = false;
  // The window is full screen for the page only: set when the page's element filled a
  // window that was not full screen, until the window is out of full screen again (which
  // the window manager reports a little after the program asks).
  bool m_fullscreen_is_page = false;
  // Hiding a window can drop its maximized state; showing it again restores it.
  bool m_maximize_on_show = false;
  std::optional<Press> m_press;
  bool m_drag_requested = false;
  std::optional<PressSpot> m_last_press_spot;
  // Set while one press is handed to the web view with the double-click distance lowered
  // to 0; on_event_after puts the user's value back.
  std::optional<gint> m_saved_click_distance;
  // A press is one key event, whichever way it travels: GTK hands the same event back to
  // the window when the page leaves it unhandled.
  struct KeyPress {
    guint32 time = 0;
    guint16 keycode = 0;
    bool operator==(const KeyPress&) const = default;
  };
  // Quit pressed while the page has the keyboard: it acts when the key comes back
  // unhandled, or when the page shows no sign of handling it in time (a stuck page).
  struct PendingQuit {
    KeyPress press;
    std::string key;  // the DOM key value the page reports for it
    bool seen = false;
    guint timer = 0;
  };
  std::optional<PendingQuit> m_pending_quit;
  // A press already acted on because the page was stuck; if the page ever hands it back,
  // it is dropped.
  std::optional<KeyPress> m_acted_press;
  // Between the map and unmap events: the window manager has placed the window on the
  // screen, so its size and place are the ones a user sees.
  bool m_on_screen = false;
  std::optional<PhysicalSize> m_last_size;
  std::optional<PhysicalPosition> m_last_position;
  // Over the page; goes before the web view it searches.
  std::unique_ptr<FindBar> m_find_bar;
};

}  // namespace quenlo::platform::gtk
