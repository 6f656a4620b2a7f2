/*
 * Lays a small search bar over a web view and drives WebKit's find controller from it. Typing, or
 * reopening the bar with text left in it, starts a search and a separate count; the controller
 * answers later through signals, which set the label. Return, Shift+Return and the arrow buttons
 * only step through a search already started, so search() has to run first. The signal handlers
 * are static functions that get the object as their data pointer and do their work inside
 * guarded().
 */
#include "platform/gtk/find_bar.h"

#include "platform/gtk/glib_util.h"

namespace quenlo::platform::gtk {

namespace {

// Counting stops here: a number this large means "many" to a reader anyway, and counting
// further costs time on a huge page.
constexpr guint kMaxMatches = 1000;

// The search and the count both take these options, so the number shown follows the same matching
// rules as the highlights. Wrapping makes a step past the last match land on the first.
constexpr guint32 kOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

constexpr char kCss[] = R"css(
.quenlo-find-bar {
  padding: 4px;
  border: 1px solid alpha(black, 0.2);
  border-radius: 6px;
}
)css";

GtkWidget* icon_button(const char* icon, const char* tip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, tip);
  // A click then leaves the keyboard focus in the entry, where on_key handles Return and Escape.
  gtk_widget_set_can_focus(button, FALSE);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  return button;
}

}  // namespace

FindBar::FindBar(WebKitWebView* view, GtkOverlay* overlay)
    : m_view(view), m_controller(webkit_web_view_get_find_controller(view)) {
  m_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  GtkStyleContext* style = gtk_widget_get_style_context(m_bar);
  gtk_style_context_add_class(style, "background");
  gtk_style_context_add_class(style, "quenlo-find-bar");
  // The style context holds its own reference to the provider, so the bar keeps its look after
  // this local pointer is gone.
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kCss, -1, nullptr);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  m_entry = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(m_entry), "Find in page");
  gtk_entry_set_width_chars(GTK_ENTRY(m_entry), 24);
  m_count = gtk_label_new("");
  // Keeps the bar from resizing as the count changes: "999 matches" is 11 characters, while "Over
  // 1000 matches" is 17 and still widens it.
  gtk_label_set_width_chars(GTK_LABEL(m_count), 11);
  GtkWidget* previous = icon_button("go-up-symbolic", "Previous match (Shift+Return)");
  GtkWidget* next = icon_button("go-down-symbolic", "Next match (Return)");
  GtkWidget* close = icon_button("window-close-symbolic", "Close (Escape)");
  for (GtkWidget* part : {m_entry, m_count, previous, next, close}) {
    gtk_box_pack_start(GTK_BOX(m_bar), part, FALSE, FALSE, 0);
    gtk_widget_show(part);
  }
  gtk_widget_set_halign(m_bar, GTK_ALIGN_END);
  gtk_widget_set_valign(m_bar, GTK_ALIGN_START);
  gtk_widget_set_margin_top(m_bar, 8);
  gtk_widget_set_margin_end(m_bar, 16);
  // Hidden until asked for, whatever shows the window's widgets.
  gtk_widget_set_no_show_all(m_bar, TRUE);
  gtk_overlay_add_overlay(overlay, m_bar);

  g_signal_connect(m_entry, "search-changed", G_CALLBACK(on_changed), this);
  g_signal_connect(m_entry, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(previous, "clicked", G_CALLBACK(on_previous), this);
  g_signal_connect(next, "clicked", G_CALLBACK(on_next), this);
  g_signal_connect(close, "clicked", G_CALLBACK(on_close), this);
  // "found-text" counts what one step found (1 after every next and previous); the page's
  // count comes from counting.
  g_signal_connect(m_controller, "counted-matches", G_CALLBACK(on_found), this);
  g_signal_connect(m_controller, "failed-to-find-text", G_CALLBACK(on_failed), this);
}

FindBar::~FindBar() {
  // The controller belongs to the view; this object's handlers go with this object.
  g_signal_handlers_disconnect_by_data(m_controller, this);
}

bool FindBar::is_open() const { return gtk_widget_get_visible(m_bar); }

void FindBar::open() {
  gtk_widget_show(m_bar);
  gtk_widget_grab_focus(m_entry);
  // The last search stays, selected: typing replaces it, Return finds it again.
  gtk_editable_select_region(GTK_EDITABLE(m_entry), 0, -1);
  // close() ended the earlier search, so the text left in the entry has to be searched again
  // before its highlights and count return.
  if (gtk_entry_get_text_length(GTK_ENTRY(m_entry)) > 0) {
    search();
  }
}

void FindBar::close() {
  webkit_find_controller_search_finish(m_controller);
  gtk_widget_hide(m_bar);
  gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

void FindBar::search() {
  const char* text = gtk_entry_get_text(GTK_ENTRY(m_entry));
  if (text == nullptr || text[0] == '\0') {
    // An emptied entry ends the search too, or the old highlights would stay on the page.
    webkit_find_controller_search_finish(m_controller);
    gtk_label_set_text(GTK_LABEL(m_count), "");
    return;
  }
  webkit_find_controller_search(m_controller, text, kOptions, kMaxMatches);
  webkit_find_controller_count_matches(m_controller, text, kOptions, kMaxMatches);
}

// Exactly 1000 reads "1000 matches"; 1001 or more reads "Over 1000 matches", since counting stops
// at the limit.
void FindBar::show_count(guint matches) {
  std::string text;
  if (matches == 0) {
    text = "No matches";
  } else if (matches == 1) {
    text = "1 match";
  } else if (matches > kMaxMatches) {
    text = "Over " + std::to_string(kMaxMatches) + " matches";
  } else {
    text = std::to_string(matches) + " matches";
  }
  gtk_label_set_text(GTK_LABEL(m_count), text.c_str());
}

// GtkSearchEntry sends this after a short pause in typing, so quick typing does not search for
// every letter.
void FindBar::on_changed(GtkSearchEntry*, gpointer self) noexcept {
  guarded([&] { static_cast<FindBar*>(self)->search(); });
}

gboolean FindBar::on_key(GtkWidget*, GdkEventKey* event, gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    auto* bar = static_cast<FindBar*>(self);
    // Drops Caps Lock, Num Lock and mouse button bits, which would otherwise make the exact
    // comparisons with Shift and 0 fail.
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    switch (event->keyval) {
      case GDK_KEY_Escape:
        bar->close();
        return TRUE;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
        // With no text there is nothing to step through, so the key is swallowed.
        if (gtk_entry_get_text_length(GTK_ENTRY(bar->m_entry)) == 0) return TRUE;
        if (mods == GDK_SHIFT_MASK) {
          webkit_find_controller_search_previous(bar->m_controller);
        } else if (mods == 0) {
          webkit_find_controller_search_next(bar->m_controller);
        } else {
          // Return with another modifier, such as Ctrl, is left for GTK to handle further.
          return FALSE;
        }
        return TRUE;
      default:
        return FALSE;
    }
  });
}

void FindBar::on_next(GtkButton*, gpointer self) noexcept {
  guarded([&] { webkit_find_controller_search_next(static_cast<FindBar*>(self)->m_controller); });
}

void FindBar::on_previous(GtkButton*, gpointer self) noexcept {
  guarded(
      [&] { webkit_find_controller_search_previous(static_cast<FindBar*>(self)->m_controller); });
}

void FindBar::on_close(GtkButton*, gpointer self) noexcept {
  guarded([&] { static_cast<FindBar*>(self)->close(); });
}

void FindBar::on_found(WebKitFindController*, guint matches, gpointer self) noexcept {
  guarded([&] { static_cast<FindBar*>(self)->show_count(matches); });
}

// A search without a match reports here, and the label reads "No matches".
void FindBar::on_failed(WebKitFindController*, gpointer self) noexcept {
  guarded([&] { static_cast<FindBar*>(self)->show_count(0); });
}

}  // namespace quenlo::platform::gtk
