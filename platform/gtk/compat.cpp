/*
 * Picks between GDK's X11 and Wayland calls at run time, each branch built only when GDK has that
 * backend.
 */
#include "platform/gtk/compat.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace quenlo::platform::gtk::compat {

guint32 focus_timestamp(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  // A build with both backends can run on either, so the window's own type decides. An unrealized
  // widget has no GdkWindow and gets GDK_CURRENT_TIME.
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    return gdk_x11_get_server_time(gdk_window);
  }
#endif
  (void)window;
  return GDK_CURRENT_TIME;
}

bool is_wayland(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

void use_activation_token(GdkDisplay* display, const char* token) {
  // A token that is not valid UTF-8 is dropped like an empty one.
  if (display == nullptr || token == nullptr || *token == '\0' ||
      !g_utf8_validate(token, -1, nullptr)) {
    return;
  }
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token);
    return;
  }
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, token);
#endif
}

}  // namespace quenlo::platform::gtk::compat
