// The GTK 3, GLib and WebKitGTK (4.1 API) headers, and the few calls whose form
// differs between the library versions this backend builds against. Everything else in
// platform/gtk/ includes this file instead of the library headers.
//
// Threads: main thread only, like the libraries themselves (unless a function says
// otherwise).
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace quenlo::platform::gtk::compat {

// G_APPLICATION_DEFAULT_FLAGS replaced G_APPLICATION_FLAGS_NONE in GLib 2.74.
#if GLIB_CHECK_VERSION(2, 74, 0)
inline constexpr GApplicationFlags kApplicationFlags = G_APPLICATION_DEFAULT_FLAGS;
#else
inline constexpr GApplicationFlags kApplicationFlags = G_APPLICATION_FLAGS_NONE;
#endif

// The 4.1 API takes the destination as a file URI; the 6.0 API takes a path.
inline void set_download_destination(WebKitDownload* download, const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  }
}

// Runs a script in the page's main world and drops its result.
inline void evaluate_script(WebKitWebView* view, const std::string& script) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
#else
  webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
#endif
}

// A timestamp the window manager accepts for focus requests. Window managers refuse
// to raise a window for a request stamped "now" (0) under focus-stealing prevention,
// so on X11 this asks the server for its current time. (In compat.cpp: the X11 headers
// define macros such as Status that clash with the program's names.)
guint32 focus_timestamp(GtkWidget* window);

// Whether `display` is a Wayland connection (GTK runs on X11 otherwise).
bool is_wayland(GdkDisplay* display);

// Hands GDK the desktop's permission to bring a window forward: an xdg-activation token
// on Wayland, a startup-notification id on X11. The next window presented uses it (and
// on Wayland uses it up). Null or empty: nothing.
void use_activation_token(GdkDisplay* display, const char* token);

// Gives every window of the program the identity `id`. GTK 3 takes the Wayland app_id
// from the program name (not from the GApplication id), and X11's WM_CLASS from the
// program name (instance) and the program class; the desktop matches windows to the
// desktop entry `id`.desktop by them. Called before GTK starts and again once it has
// started: GTK's start sets the class to the program name with a capital first letter.
inline void set_program_identity(const char* id) {
  g_set_prgname(id);
  gdk_set_program_class(id);
}

}  // namespace quenlo::platform::gtk::compat
