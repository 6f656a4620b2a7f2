#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/runtime_impl.h"
#include "platform/gtk/window_impl.h"

namespace quenlo::platform::gtk {

namespace {

// Pointer travel, in points, after which a press that the page turned into a window
// drag hands the pointer to the window manager. Starting the move at the press itself
// would let the window manager swallow the second click of a double click.
constexpr double kDragThreshold = 4;

// How long a page has to show it is handling Ctrl-Q before the program quits anyway: a
// live page starts on a key within milliseconds; one stuck in a loop never does.
constexpr guint kPageAnswerMs = 1500;

// A Wayland client is never told where its window is and cannot place it.
constexpr char kNoPlaceOnWayland[] = "on Wayland only the compositor knows where a window is";

// The modifiers a person presses for a shortcut (not Caps Lock, Num Lock, buttons...).
GdkModifierType pressed_modifiers(const GdkEventKey* event) {
  return GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
}

// The three window buttons: small round buttons in the desktop's traffic-light colours.
constexpr char kButtonCss[] = R"css(
.quenlo-window-button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0;
  border: 1px solid rgba(0, 0, 0, 0.12); border-radius: 7px;
  box-shadow: none; background-image: none;
}
.quenlo-window-button.close { background-color: #ff5f57; }
.quenlo-window-button.minimize { background-color: #febc2e; }
.quenlo-window-button.zoom { background-color: #28c840; }
.quenlo-window-button:hover { opacity: 0.8; }
)css";
// Horizontal distance between the buttons' left edges, in points.
constexpr int kButtonSpacing = 20;
constexpr int kButtonSize = 14;  // including the border

void install_button_style() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kButtonCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

GtkWidget* window_button(const char* kind) {
  GtkWidget* button = gtk_button_new();
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  gtk_style_context_add_class(style, "quenlo-window-button");
  gtk_style_context_add_class(style, kind);
  gtk_widget_set_can_focus(button, FALSE);
  gtk_widget_set_size_request(button, kButtonSize, kButtonSize);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  return button;
}

// GDK queues a double or triple press right behind the plain press it completes, and the
// web view then ignores the plain press and counts the queued one as the next click of
// the sequence. Takes that queued press off the queue, if there is one.
void drop_queued_multi_press(const GdkEventButton* press) {
  if (press->window == nullptr) {
    return;
  }
  GdkDisplay* display = gdk_window_get_display(press->window);
  auto completes_press = [press](const GdkEvent* event) {
    return (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) &&
           event->button.window == press->window && event->button.time == press->time &&
           event->button.button == press->button;
  };
  GdkEvent* next = gdk_display_peek_event(display);
  if (next == nullptr) {
    return;
  }
  const bool queued = completes_press(next);
  gdk_event_free(next);
  if (!queued) {
    return;
  }
  // New events only ever join the queue at its end, so its head is still that press.
  GdkEvent* taken = gdk_display_get_event(display);
  if (taken == nullptr) {
    return;
  }
  if (!completes_press(taken)) {
    gdk_display_put_event(display, taken);  // not expected; never lose an event
  }
  gdk_event_free(taken);
}

int to_logical(int64_t physical, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / std::max(scale, 1)));
}

}  // namespace

WindowImpl::WindowImpl(RuntimeImpl& runtime, std::string label)
    : m_runtime(runtime), m_label(std::move(label)) {}

Result<std::unique_ptr<WindowImpl>> WindowImpl::create(RuntimeImpl& runtime, WindowConfig config) {
  if (config.icon &&
      config.icon->rgba.size() != size_t{config.icon->width} * config.icon->height * 4) {
    return fail("the window icon's pixels do not match its size");
  }
  config.webview.label = config.label;
  auto webview = WebViewImpl::create(runtime, std::move(config.webview));
  if (!webview) {
    return tl::unexpected(webview.error());
  }
  std::unique_ptr<WindowImpl> window(new WindowImpl(runtime, config.label));
  window->m_webview = std::move(*webview);
  window->build(config);
  return window;
}

void WindowImpl::build(const WindowConfig& config) {
  install_button_style();
  m_window = gtk_application_window_new(m_runtime.application());
  GtkWindow* window = GTK_WINDOW(m_window);
  // The application's menu model is for desktops that export it; never drawn inside.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(m_window), FALSE);
  gtk_window_set_title(window, config.title.c_str());
  // An empty title bar widget that is never shown: GTK then draws the window's frame
  // itself, with no header, and the page reaches the window's top edge.
  gtk_window_set_titlebar(window, gtk_event_box_new());
  m_decorated = config.decorations;
  if (!m_decorated) {
    gtk_window_set_decorated(window, FALSE);
  }
  gtk_window_set_resizable(window, config.resizable);

  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.inner_size.width)),
                              static_cast<int>(std::lround(config.inner_size.height)));

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), m_webview->widget());
  // The minimum content size holds for the page area, which is the whole window.
  gtk_widget_set_size_request(overlay, static_cast<int>(std::lround(config.min_inner_size.width)),
                              static_cast<int>(std::lround(config.min_inner_size.height)));

  m_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonSpacing - kButtonSize);
  GtkWidget* close = window_button("close");
  GtkWidget* minimize = window_button("minimize");
  GtkWidget* zoom = window_button("zoom");
  // A right click on the window buttons opens the application menu, as on a title bar.
  for (GtkWidget* button : {close, minimize, zoom}) {
    g_signal_connect(button, "button-press-event", G_CALLBACK(on_button_press), this);
  }
  g_signal_connect(close, "clicked", G_CALLBACK(on_close_clicked), this);
  g_signal_connect(minimize, "clicked", G_CALLBACK(on_minimize_clicked), this);
  g_signal_connect(zoom, "clicked", G_CALLBACK(on_zoom_clicked), this);
  gtk_box_pack_start(GTK_BOX(m_buttons), close, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(m_buttons), minimize, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(m_buttons), zoom, FALSE, FALSE, 0);
  // The offset places the close button's left edge at x and the buttons' centre line at
  // y, below the top edge where a page's top bar leaves room for them.
  gtk_widget_set_halign(m_buttons, GTK_ALIGN_START);
  gtk_widget_set_valign(m_buttons, GTK_ALIGN_START);
  gtk_widget_set_margin_start(m_buttons, static_cast<int>(std::lround(config.button_offset.width)));
  gtk_widget_set_margin_top(
      m_buttons,
      std::max(0, static_cast<int>(std::lround(config.button_offset.height)) - kButtonSize / 2));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), m_buttons);
  m_find_bar = std::make_unique<FindBar>(m_webview->view(), GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(m_window), overlay);

  if (config.position) {
    const int s = scale();
    gtk_window_move(window, to_logical(config.position->x, s), to_logical(config.position->y, s));
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (config.icon) {
    GBytes* bytes = g_bytes_new(config.icon->rgba.data(), config.icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(config.icon->width),
        static_cast<int>(config.icon->height), static_cast<int>(config.icon->width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
  // GTK's own configure handler of a toplevel stops the signal, so this handler must be
  // connected before it; the new geometry is read once GTK has taken it in (on_configure).
  g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(m_window, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(m_window, "unmap-event", G_CALLBACK(on_unmap), this);
  g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  // Keys: F10 and F11 first; then the page; then, for what the page left unhandled
  // (GTK runs the "after" handler only for a key nothing else took), the menu's keys.
  g_signal_connect(m_window, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect_after(m_window, "key-press-event", G_CALLBACK(on_key_unhandled), this);
  m_webview->set_key_seen([this](const std::string& key) { key_seen(key); });
  // Connected before the web view's own handlers, so every press is seen even when the
  // page consumes it.
  GtkWidget* view = m_webview->widget();
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), this);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "event-after", G_CALLBACK(on_event_after), this);
  // The engine itself makes the window full screen for a page's element and back; the
  // window notes it so it never takes that for the user's own full screen.
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_page_enter_fullscreen), this);
  g_signal_connect(view, "leave-fullscreen", G_CALLBACK(on_page_leave_fullscreen), this);

  gtk_widget_show_all(overlay);
  if (config.visible) {
    (void)show();
  }
}

int WindowImpl::scale() const { return std::max(1, gtk_widget_get_scale_factor(m_window)); }

Status WindowImpl::show() {
  const bool was_hidden = !gtk_widget_get_visible(m_window);
  gtk_widget_show(m_window);
  if (was_hidden && m_maximize_on_show) {
    gtk_window_maximize(GTK_WINDOW(m_window));
  }
  gtk_window_present_with_time(GTK_WINDOW(m_window), compat::focus_timestamp(m_window));
  gtk_widget_grab_focus(m_webview->widget());
  return {};
}

Status WindowImpl::hide() {
  if (!gtk_widget_get_visible(m_window)) {
    return {};
  }
  // A window shown again comes back as the user had it, not filled by a video.
  leave_page_fullscreen();
  m_maximize_on_show = maximized();
  gtk_widget_hide(m_window);
  return {};
}

Status WindowImpl::set_focus() {
  if (!gtk_widget_get_visible(m_window)) {
    return fail("the window is hidden");
  }
  if (m_state & GDK_WINDOW_STATE_ICONIFIED) {
    return fail("the window is minimized");
  }
  gtk_window_present_with_time(GTK_WINDOW(m_window), compat::focus_timestamp(m_window));
  gtk_widget_grab_focus(m_webview->widget());
  return {};
}

Status WindowImpl::maximize() {
  gtk_window_maximize(GTK_WINDOW(m_window));
  return {};
}

Status WindowImpl::unmaximize() {
  gtk_window_unmaximize(GTK_WINDOW(m_window));
  return {};
}

Status WindowImpl::minimize() {
  gtk_window_iconify(GTK_WINDOW(m_window));
  return {};
}

Status WindowImpl::set_fullscreen(bool on) {
  if (m_page_fullscreen) {
    // The user's choice while a page's element fills the window: it holds once the page
    // is done; leaving full screen ends the page's too.
    m_fullscreen_before_page = on;
    m_fullscreen_is_page = !on;
    if (!on) leave_page_fullscreen();
    return {};
  }
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(m_window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(m_window));
  }
  return {};
}

Status WindowImpl::set_decorations(bool on) {
  m_decorated = on;
  gtk_window_set_decorated(GTK_WINDOW(m_window), on);
  return {};
}

Status WindowImpl::set_inner_size(PhysicalSize size) {
  if (size.width == 0 || size.height == 0) {
    return fail("a window cannot have an empty size");
  }
  const int s = scale();
  gtk_window_resize(GTK_WINDOW(m_window), std::max(1, to_logical(size.width, s)),
                    std::max(1, to_logical(size.height, s)));
  return {};
}

Status WindowImpl::set_outer_position(PhysicalPosition position) {
  if (!has_position()) return fail(kNoPlaceOnWayland);
  const int s = scale();
  // An explicit position replaces the centring asked for at creation.
  gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_NONE);
  gtk_window_move(GTK_WINDOW(m_window), to_logical(position.x, s), to_logical(position.y, s));
  return {};
}

Status WindowImpl::start_dragging() {
  if (!m_press) {
    return fail("no mouse button is held on the window");
  }
  m_drag_requested = true;
  // The page answers after a round trip through the bridge. A quick drag may have passed
  // the threshold already and make no further motion: the move starts now, with the press
  // still held (X11 window managers then catch up from the press's place; a Wayland
  // compositor needs the held press's serial). Otherwise the next motion past the
  // threshold starts it.
  if (m_press->moved) {
    begin_move(m_press->moved_time);
  }
  return {};
}

void WindowImpl::begin_move(guint32 time) {
  if (!m_press) {
    return;
  }
  const Press press = *std::exchange(m_press, std::nullopt);
  m_drag_requested = false;
  GdkWindow* gdk_window = gtk_widget_get_window(m_window);
  if (gdk_window == nullptr) {
    return;
  }
  // The move starts from the press position, so the window catches up with the
  // pointer's travel so far (where the window manager takes the position into account).
  if (press.device != nullptr) {
    gdk_window_begin_move_drag_for_device(gdk_window, press.device, static_cast<gint>(press.button),
                                          static_cast<gint>(press.root_x),
                                          static_cast<gint>(press.root_y), time);
  } else {
    gdk_window_begin_move_drag(gdk_window, static_cast<gint>(press.button),
                               static_cast<gint>(press.root_x), static_cast<gint>(press.root_y),
                               time);
  }
}

Result<bool> WindowImpl::is_visible() { return gtk_widget_get_visible(m_window) != FALSE; }

Result<bool> WindowImpl::is_resizable() {
  return gtk_window_get_resizable(GTK_WINDOW(m_window)) != FALSE;
}

Result<bool> WindowImpl::is_maximizable() { return is_resizable(); }

Result<PhysicalSize> WindowImpl::inner_size() {
  // While a page's element fills the screen, the window's size is the one it had.
  if (m_fullscreen_is_page && m_last_size) {
    return *m_last_size;
  }
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
  const int s = scale();
  return PhysicalSize{static_cast<uint32_t>(std::max(0, width * s)),
                      static_cast<uint32_t>(std::max(0, height * s))};
}

Result<PhysicalPosition> WindowImpl::outer_position() {
  // GTK answers there all the same, with a place the window is not at.
  if (!has_position()) return fail(kNoPlaceOnWayland);
  if (m_fullscreen_is_page && m_last_position) {
    return *m_last_position;
  }
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
  const int s = scale();
  return PhysicalPosition{x * s, y * s};
}

Result<double> WindowImpl::scale_factor() { return static_cast<double>(scale()); }

Result<std::vector<Monitor>> WindowImpl::available_monitors() {
  GdkDisplay* display = gtk_widget_get_display(m_window);
  if (display == nullptr) {
    return fail("no display");
  }
  std::vector<Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) {
      continue;
    }
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    Monitor entry;
    // GTK's X11 backend gives the connector's name as the model; its Wayland backend
    // gives the manufacturer and model the monitor reports, and no connector.
    if (compat::is_wayland(display)) {
      entry.manufacturer = text(gdk_monitor_get_manufacturer(monitor));
      entry.model = text(gdk_monitor_get_model(monitor));
    } else {
      entry.name = text(gdk_monitor_get_model(monitor));
      entry.manufacturer = text(gdk_monitor_get_manufacturer(monitor));
    }
    entry.position = {area.x * s, area.y * s};
    entry.size = {static_cast<uint32_t>(std::max(0, area.width * s)),
                  static_cast<uint32_t>(std::max(0, area.height * s))};
    entry.scale_factor = s;
    monitors.push_back(std::move(entry));
  }
  return monitors;
}

bool WindowImpl::has_position() { return !compat::is_wayland(gtk_widget_get_display(m_window)); }

Result<std::optional<size_t>> WindowImpl::current_monitor() {
  GdkWindow* gdk_window = gtk_widget_get_window(m_window);
  if (gdk_window == nullptr || !gtk_widget_get_visible(m_window)) {
    return std::optional<size_t>();
  }
  GdkDisplay* display = gtk_widget_get_display(m_window);
  GdkMonitor* on = gdk_display_get_monitor_at_window(display, gdk_window);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == on) return std::optional<size_t>(i);
  }
  return std::optional<size_t>();
}

Status WindowImpl::set_fullscreen_on(size_t monitor) {
  GdkDisplay* display = gtk_widget_get_display(m_window);
  if (monitor >= static_cast<size_t>(gdk_display_get_n_monitors(display))) {
    return fail("no monitor " + std::to_string(monitor));
  }
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(m_window), gtk_widget_get_screen(m_window),
                                   static_cast<int>(monitor));
  return {};
}

AppEvent WindowImpl::window_event(WindowEventKind kind) const {
  AppEvent event;
  event.kind = AppEventKind::Window;
  event.window.kind = kind;
  event.window.label = m_label;
  return event;
}

void WindowImpl::request_close() {
  AppEvent event = window_event(WindowEventKind::CloseRequested);
  m_runtime.deliver(event);
  if (!event.prevent_default) {
    (void)hide();
  }
}

void WindowImpl::leave_page_fullscreen() {
  if (!m_page_fullscreen) {
    return;
  }
  m_page_fullscreen = false;
  if (!m_fullscreen_before_page) {
    gtk_window_unfullscreen(GTK_WINDOW(m_window));
  }
  m_webview->leave_element_fullscreen();
}

gboolean WindowImpl::on_page_enter_fullscreen(WebKitWebView*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    if (!window->m_page_fullscreen) {
      window->m_fullscreen_before_page = window->fullscreen();
      window->m_fullscreen_is_page = !window->fullscreen();
      window->m_page_fullscreen = true;
    }
  });
  return FALSE;  // the engine goes on and fills the window
}

gboolean WindowImpl::on_page_leave_fullscreen(WebKitWebView*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    window->m_page_fullscreen = false;
    // The engine takes the window out of full screen after this signal; a window the user
    // had full screen goes back to it.
    if (window->m_fullscreen_before_page) {
      g_idle_add(on_refullscreen, window);
    }
  });
  return FALSE;
}

gboolean WindowImpl::on_refullscreen(gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    if (!window->m_page_fullscreen && window->m_fullscreen_before_page) {
      gtk_window_fullscreen(GTK_WINDOW(window->m_window));
    }
  });
  return G_SOURCE_REMOVE;
}

void WindowImpl::emit_geometry_events() {
  // While the window manager takes a new window in, the window passes through places
  // that are not its own (inside the manager's frame, before the frame is placed); only
  // a window on the screen reports, and its map event makes it report once.
  if (!m_on_screen) {
    return;
  }
  // The screen's size and corner while a page's element fills it are not the window's.
  if (m_page_fullscreen || m_fullscreen_is_page) {
    return;
  }
  auto size = inner_size();
  // On Wayland no move is ever reported: the window cannot know its place.
  auto position = outer_position();
  if (size && m_last_size != *size) {
    m_last_size = *size;
    AppEvent event = window_event(WindowEventKind::Resized);
    event.window.size = *size;
    m_runtime.deliver(event);
  }
  if (position && m_last_position != *position) {
    m_last_position = *position;
    AppEvent event = window_event(WindowEventKind::Moved);
    event.window.position = *position;
    m_runtime.deliver(event);
  }
}

void WindowImpl::restart_click_count_if_moved(GdkEventButton* event) {
  const PressSpot spot{event->x_root, event->y_root, event->x_root - event->x,
                       event->y_root - event->y};
  const std::optional<PressSpot> last = std::exchange(m_last_press_spot, spot);
  if (!last) {
    return;
  }
  // GDK and the web view count clicks by their place in the window, a person by their
  // place on the screen. They disagree only when the window moved between two presses,
  // as a double click that maximizes or restores it does: a quick second double click at
  // the same place of the page, now somewhere else on the screen, would reach the page
  // as clicks 3 and 4 and not zoom the window back. Less than a pixel is rounding.
  const bool window_moved = std::abs(spot.origin_x - last->origin_x) >= 1 ||
                            std::abs(spot.origin_y - last->origin_y) >= 1;
  if (!window_moved) {
    return;
  }
  GtkSettings* settings = gtk_widget_get_settings(m_webview->widget());
  gint distance = 0;
  g_object_get(settings, "gtk-double-click-distance", &distance, nullptr);
  if (std::abs(spot.root_x - last->root_x) <= distance &&
      std::abs(spot.root_y - last->root_y) <= distance) {
    return;
  }
  drop_queued_multi_press(event);
  // The web view counts a plain press as the next click when it lands within the
  // double-click distance of the last one; with a distance of 0 for this one press it
  // starts a new sequence. on_event_after restores the distance once the view is done.
  if (!m_saved_click_distance) {
    m_saved_click_distance = distance;
    g_object_set(settings, "gtk-double-click-distance", 0, nullptr);
  }
}

void WindowImpl::update_buttons() {
  // Full screen has no frame to speak of; the buttons would only cover the page.
  gtk_widget_set_visible(m_buttons, !fullscreen());
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  return guarded(TRUE, [&]() -> gboolean {
    static_cast<WindowImpl*>(self)->request_close();
    return TRUE;  // the window itself is never destroyed
  });
}

gboolean WindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    window->m_runtime.post([window] { window->emit_geometry_events(); });
  });
  return FALSE;
}

gboolean WindowImpl::on_map(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    window->m_on_screen = true;
    window->m_runtime.post([window] { window->emit_geometry_events(); });
  });
  return FALSE;
}

gboolean WindowImpl::on_unmap(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  guarded([&] { static_cast<WindowImpl*>(self)->m_on_screen = false; });
  return FALSE;
}

gboolean WindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event,
                                     gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    window->m_state = event->new_window_state;
    if (!window->fullscreen()) {
      window->m_fullscreen_is_page = false;
    }
    window->update_buttons();
  });
  return FALSE;
}

gboolean WindowImpl::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    AppEvent event = window->window_event(WindowEventKind::Focused);
    window->m_runtime.deliver(event);
  });
  return FALSE;
}

gboolean WindowImpl::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    AppEvent event = window->window_event(WindowEventKind::Unfocused);
    window->m_runtime.deliver(event);
  });
  return FALSE;
}

gboolean WindowImpl::on_press(GtkWidget*, GdkEventButton* event, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    // Double and triple presses arrive as extra events after the plain one they
    // complete; only the plain press starts a possible drag.
    if (event->type != GDK_BUTTON_PRESS) {
      return;
    }
    window->restart_click_count_if_moved(event);
    window->m_press = Press{gdk_event_get_device(reinterpret_cast<GdkEvent*>(event)), event->button,
                            event->x_root, event->y_root, event->time};
    window->m_drag_requested = false;
  });
  return FALSE;
}

gboolean WindowImpl::on_release(GtkWidget*, GdkEventButton*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    window->m_press.reset();
    window->m_drag_requested = false;
  });
  return FALSE;
}

gboolean WindowImpl::on_motion(GtkWidget*, GdkEventMotion* event, gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    auto* window = static_cast<WindowImpl*>(self);
    if (!window->m_press) {
      return FALSE;
    }
    Press& press = *window->m_press;
    if (!press.moved &&
        std::hypot(event->x_root - press.root_x, event->y_root - press.root_y) >= kDragThreshold) {
      press.moved = true;
      press.moved_time = event->time;
    }
    if (!press.moved || !window->m_drag_requested) {
      return FALSE;
    }
    window->begin_move(event->time);
    return TRUE;
  });
}

void WindowImpl::on_event_after(GtkWidget* widget, GdkEvent*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    if (!window->m_saved_click_distance) {
      return;
    }
    const gint saved = *std::exchange(window->m_saved_click_distance, std::nullopt);
    GtkSettings* settings = gtk_widget_get_settings(widget);
    // The reset makes the setting follow the desktop's value again; a value that came
    // from a settings file does not survive a reset, so that one is set back by hand.
    gtk_settings_reset_property(settings, "gtk-double-click-distance");
    gint now = saved;
    g_object_get(settings, "gtk-double-click-distance", &now, nullptr);
    if (now != saved) {
      g_object_set(settings, "gtk-double-click-distance", saved, nullptr);
    }
  });
}

void WindowImpl::popup_menu(const GdkEvent* trigger, bool at_pointer) {
  GtkWidget* menu = m_runtime.popup_menu_for(m_window);
  if (menu == nullptr || !gtk_widget_get_visible(m_window)) {
    return;
  }
  if (at_pointer) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
  } else {
    gtk_menu_popup_at_widget(GTK_MENU(menu), m_buttons, GDK_GRAVITY_SOUTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, trigger);
  }
  // The first item is selected, so the arrow keys move through the menu at once.
  gtk_menu_shell_select_first(GTK_MENU_SHELL(menu), FALSE);
}

void WindowImpl::key_seen(const std::string& key) {
  if (m_pending_quit && key == m_pending_quit->key) {
    m_pending_quit->seen = true;
  }
}

gboolean WindowImpl::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    auto* window = static_cast<WindowImpl*>(self);
    const KeyPress press{event->time, event->hardware_keycode};
    // The desktop's own keys, before the page: F11 full screen, F10 the menu.
    if (pressed_modifiers(event) == 0 && event->keyval == GDK_KEY_F11) {
      (void)window->set_fullscreen(!window->fullscreen());
      return TRUE;
    }
    if (pressed_modifiers(event) == 0 && event->keyval == GDK_KEY_F10) {
      window->popup_menu(reinterpret_cast<const GdkEvent*>(event), false);
      return TRUE;
    }
    // A key on its way back from the page: on to on_key_unhandled.
    if ((window->m_pending_quit && window->m_pending_quit->press == press) ||
        window->m_acted_press == press) {
      return FALSE;
    }
    const auto action = window->m_runtime.shortcut_action(event);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window->m_window));
    if (action == MenuAction::Quit && focus == window->m_webview->widget()) {
      // The page gets the key first; a stuck page must not keep the program from
      // quitting.
      if (window->m_pending_quit && window->m_pending_quit->timer != 0) {
        g_source_remove(window->m_pending_quit->timer);
      }
      GCharPtr name(g_utf8_strdown(gdk_keyval_name(gdk_keyval_to_lower(event->keyval)), -1));
      PendingQuit pending{press, name ? name.get() : "", false, 0};
      pending.timer = g_timeout_add(kPageAnswerMs, on_page_silent, window);
      window->m_pending_quit = std::move(pending);
    }
    return FALSE;  // to the page
  });
}

gboolean WindowImpl::on_key_unhandled(GtkWidget*, GdkEventKey* event, gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    auto* window = static_cast<WindowImpl*>(self);
    const KeyPress press{event->time, event->hardware_keycode};
    if (window->m_acted_press == press) {
      window->m_acted_press.reset();
      return TRUE;
    }
    if (window->m_pending_quit && window->m_pending_quit->press == press) {
      g_source_remove(window->m_pending_quit->timer);
      window->m_pending_quit.reset();
    }
    const auto action = window->m_runtime.shortcut_action(event);
    if (!action) {
      return FALSE;
    }
    window->m_runtime.perform(*action);
    return TRUE;
  });
}

gboolean WindowImpl::on_page_silent(gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    if (!window->m_pending_quit) {
      return;
    }
    const PendingQuit pending = *std::exchange(window->m_pending_quit, std::nullopt);
    // A page that started on the key decides: it handled it, or it will hand it back.
    if (pending.seen) {
      return;
    }
    window->m_acted_press = pending.press;
    window->m_runtime.perform(MenuAction::Quit);
  });
  return G_SOURCE_REMOVE;
}

gboolean WindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY) {
      return FALSE;
    }
    static_cast<WindowImpl*>(self)->popup_menu(reinterpret_cast<const GdkEvent*>(event), true);
    return TRUE;
  });
}

void WindowImpl::on_close_clicked(GtkButton*, gpointer self) noexcept {
  guarded([&] { static_cast<WindowImpl*>(self)->request_close(); });
}

void WindowImpl::on_minimize_clicked(GtkButton*, gpointer self) noexcept {
  guarded([&] { (void)static_cast<WindowImpl*>(self)->minimize(); });
}

void WindowImpl::on_zoom_clicked(GtkButton*, gpointer self) noexcept {
  guarded([&] {
    auto* window = static_cast<WindowImpl*>(self);
    if (window->maximized()) {
      (void)window->unmaximize();
    } else {
      (void)window->maximize();
    }
  });
}

}  // namespace quenlo::platform::gtk
