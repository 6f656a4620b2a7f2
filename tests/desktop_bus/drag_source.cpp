// quenlo-drag-source: a file manager's window in miniature, for end-to-end tests that drop
// a file on the program. It shows one square that can be dragged (button 1) and that
// offers the files named on its command line as a text/uri-list, the way a file manager
// offers what the user drags out of it.
//
//   quenlo-drag-source STATUS_FILE X Y FILE_URI...
//
// It places its window at X,Y (root coordinates) and writes to STATUS_FILE, each line
// complete when its newline is there:
//   "ready X Y W H": the square is on the screen there (root coordinates);
//   "begin": a drag started;
//   "end copied" or "end failed": a drag ended, dropped and taken or not.
// The drag itself is done by the test with the pointer (xdotool), as a user does it.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Source {
  std::string status_path;
  std::vector<std::string> uris;
  bool failed = false;
};

void write_line(const Source& source, const std::string& line) {
  std::ofstream(source.status_path, std::ios::app) << line << '\n';
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                 gpointer self) noexcept {
  auto* source = static_cast<Source*>(self);
  std::vector<gchar*> uris;
  for (std::string& uri : source->uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

void on_begin(GtkWidget*, GdkDragContext*, gpointer self) noexcept {
  write_line(*static_cast<Source*>(self), "begin");
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self) noexcept {
  static_cast<Source*>(self)->failed = true;
  return TRUE;  // no animation of the square flying back
}

void on_end(GtkWidget*, GdkDragContext*, gpointer self) noexcept {
  auto* source = static_cast<Source*>(self);
  write_line(*source, source->failed ? "end failed" : "end copied");
  source->failed = false;
}

gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer self) noexcept {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  write_line(*static_cast<Source*>(self), "ready " + std::to_string(x) + " " + std::to_string(y) +
                                              " " + std::to_string(w) + " " + std::to_string(h));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s STATUS_FILE X Y FILE_URI...\n", argv[0]);
    return 2;
  }
  Source source;
  source.status_path = argv[1];
  for (int i = 4; i < argc; ++i) source.uris.emplace_back(argv[i]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quenlo test drag source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), std::stoi(argv[2]), std::stoi(argv[3]));
  GtkWidget* square = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(square), gtk_label_new("file"));
  gtk_container_add(GTK_CONTAINER(window), square);

  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(square, GDK_BUTTON1_MASK, kTargets, 1, GDK_ACTION_COPY);
  g_signal_connect(square, "drag-data-get", G_CALLBACK(on_data_get), &source);
  g_signal_connect(square, "drag-begin", G_CALLBACK(on_begin), &source);
  g_signal_connect(square, "drag-failed", G_CALLBACK(on_failed), &source);
  g_signal_connect(square, "drag-end", G_CALLBACK(on_end), &source);
  g_signal_connect(square, "map-event", G_CALLBACK(on_mapped), &source);
  gtk_widget_add_events(square, GDK_STRUCTURE_MASK);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
