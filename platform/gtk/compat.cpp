#include "platform/gtk/compat.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace quenlo::platform::gtk::compat {

guint32 focus_timestamp(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    return gdk_x11_get_server_time(gdk_window);
  }
#endif
  (void)window;
  return GDK_CURRENT_TIME;
}

}  // namespace quenlo::platform::gtk::compat
