// The page's context menu, as a single-window client offers it: no item that opens a new
// window ("Open Link in New Window", "Open Image in New Window" and the like); on a link
// that leaves the service, "Open Link in Browser" in place of opening or downloading it;
// copying, the editing items, spelling suggestions and saving an image stay (a save is a
// download like any other: the Downloads folder, a name of its own). Private to
// platform/gtk/.
//
// Threads: main thread only.
// Ownership: the handlers are copied into the view's signal connection and live as long
// as the view.
#pragma once

#include "platform/gtk/compat.h"
#include "platform/webview.h"

namespace quenlo::platform::gtk::context_menu {

// Curates every context menu of `view` with the navigation policy's `handlers`
// (stays_in_window, open_in_browser).
void attach(WebKitWebView* view, const NavigationHandlers& handlers);

}  // namespace quenlo::platform::gtk::context_menu
