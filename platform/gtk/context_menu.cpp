#include "platform/gtk/context_menu.h"

#include <string>
#include <utility>

#include "platform/gtk/glib_util.h"

namespace quenlo::platform::gtk::context_menu {

namespace {

constexpr char kOpenInBrowserLabel[] = "Open Link in Browser";

struct Policy {
  std::function<bool(std::string_view)> stays_in_window;
  std::function<void(std::string_view)> open_in_browser;
};

// Items that would open a second window: the program never has one, and the engine's
// fallback is to replace the service's page with the bare target.
bool opens_new_window(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      return true;
    default:
      return false;
  }
}

// Items that act on a link itself, in this window or as a download.
bool follows_link(WebKitContextMenuAction action) {
  return action == WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK ||
         action == WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK;
}

void on_open_in_browser(GSimpleAction*, GVariant* parameter, gpointer data) noexcept {
  guarded([&] {
    auto* policy = static_cast<Policy*>(data);
    if (parameter != nullptr && policy->open_in_browser) {
      policy->open_in_browser(g_variant_get_string(parameter, nullptr));
    }
  });
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    auto* policy = static_cast<Policy*>(data);
    const char* link = webkit_hit_test_result_context_is_link(hit)
                           ? webkit_hit_test_result_get_link_uri(hit)
                           : nullptr;
    // A link of the service's stays in the window; any other (and any link the policy
    // cannot judge) goes to the browser.
    const bool foreign_link =
        link != nullptr && !(policy->stays_in_window && policy->stays_in_window(link));
    // The list changes under the walk: take each item's place before removing it.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* each = items; each != nullptr; each = each->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(each->data);
      const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
      if (opens_new_window(action) || (foreign_link && follows_link(action))) {
        webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    if (foreign_link && policy->open_in_browser) {
      GSimpleAction* open = g_simple_action_new("open-link-in-browser", G_VARIANT_TYPE_STRING);
      g_signal_connect(open, "activate", G_CALLBACK(on_open_in_browser), policy);
      WebKitContextMenuItem* item = webkit_context_menu_item_new_from_gaction(
          G_ACTION(open), kOpenInBrowserLabel, g_variant_new_string(link));
      g_object_unref(open);
      webkit_context_menu_prepend(menu, item);
    }
    return FALSE;  // the engine shows the menu as it now is
  });
}

}  // namespace

void attach(WebKitWebView* view, const NavigationHandlers& handlers) {
  auto* policy = new Policy{handlers.stays_in_window, handlers.open_in_browser};
  g_signal_connect_data(
      view, "context-menu", G_CALLBACK(on_context_menu), policy,
      [](gpointer data, GClosure*) noexcept { delete static_cast<Policy*>(data); },
      GConnectFlags(0));
}

}  // namespace quenlo::platform::gtk::context_menu
