// The find bar: a search field over the page's top-right corner that finds text in the
// page as it is typed, says how many matches there are, goes to the next match on Return
// and to the one before on Shift-Return, and on Escape closes and gives the keyboard back
// to the page. Private to platform/gtk/.
//
// Threads: main thread only.
// Ownership: the bar's widgets belong to the overlay it is added to (the window's, which
// lives as long as the program); the FindBar object belongs to the window and must not
// outlive the web view it searches.
#pragma once

#include <string>

#include "platform/gtk/compat.h"

namespace quenlo::platform::gtk {

class FindBar {
 public:
  // Adds the bar, hidden, to `overlay`, over `view`.
  FindBar(WebKitWebView* view, GtkOverlay* overlay);
  ~FindBar();
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  // Shows the bar with the keyboard in its field, the last search selected.
  void open();
  // Hides the bar, takes the highlights off the page and gives the page the keyboard.
  void close();
  bool is_open() const;

 private:
  void search();
  void show_count(guint matches);

  static void on_changed(GtkSearchEntry*, gpointer self) noexcept;
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self) noexcept;
  static void on_next(GtkButton*, gpointer self) noexcept;
  static void on_previous(GtkButton*, gpointer self) noexcept;
  static void on_close(GtkButton*, gpointer self) noexcept;
  static void on_found(WebKitFindController*, guint matches, gpointer self) noexcept;
  static void on_failed(WebKitFindController*, gpointer self) noexcept;

  WebKitWebView* m_view;
  WebKitFindController* m_controller;
  GtkWidget* m_bar = nullptr;
  GtkWidget* m_entry = nullptr;
  GtkWidget* m_count = nullptr;
};

}  // namespace quenlo::platform::gtk
