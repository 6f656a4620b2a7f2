// quenlo-accessible-text: prints what a program's windows say, read from the desktop's
// accessibility tree (AT-SPI) instead of off the screen (a test tool, like xdotool).
//
//   quenlo-accessible-text PID [TITLE]
//
// For the application whose process is PID, every window (or only the windows whose
// accessible name is TITLE) is walked depth first; each node's name, description and
// text, when not empty, is printed on a line of its own. A message dialog's accessible
// name is its kind ("Question"), not its title: when no window has the name TITLE, the
// application's active window is read. Exit status: 0 when something was
// printed, 2 when no application of that process is on the accessibility bus (yet), 3 when
// it has no window of that title, 1 on a usage error.
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMaxDepth = 64, kMaxChildren = 2000 };

static void print_line(const char* text) {
  if (text == NULL || text[0] == '\0') return;
  // One line per piece: line breaks inside a label become spaces.
  for (const char* c = text; *c != '\0'; ++c) putchar(*c == '\n' ? ' ' : *c);
  putchar('\n');
}

static void walk(AtspiAccessible* node, int depth) {
  if (depth > kMaxDepth) return;
  gchar* name = atspi_accessible_get_name(node, NULL);
  print_line(name);
  gchar* description = atspi_accessible_get_description(node, NULL);
  if (description != NULL && (name == NULL || strcmp(name, description) != 0)) {
    print_line(description);
  }
  AtspiText* text = atspi_accessible_get_text_iface(node);
  if (text != NULL) {
    gint length = atspi_text_get_character_count(text, NULL);
    gchar* contents = atspi_text_get_text(text, 0, length, NULL);
    if (contents != NULL && (name == NULL || strcmp(name, contents) != 0)) print_line(contents);
    g_free(contents);
    g_object_unref(text);
  }
  g_free(description);
  g_free(name);
  gint children = atspi_accessible_get_child_count(node, NULL);
  if (children > kMaxChildren) children = kMaxChildren;
  for (gint i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
    if (child == NULL) continue;
    walk(child, depth + 1);
    g_object_unref(child);
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s PID [TITLE]\n", argv[0]);
    return 1;
  }
  const guint pid = (guint)strtoul(argv[1], NULL, 10);
  const char* title = argc == 3 ? argv[2] : NULL;
  if (atspi_init() < 0) {
    fprintf(stderr, "no accessibility bus\n");
    return 2;
  }
  int status = 2;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  gint apps = desktop != NULL ? atspi_accessible_get_child_count(desktop, NULL) : 0;
  for (gint a = 0; a < apps && status == 2; ++a) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, NULL);
    if (app == NULL) continue;
    if (atspi_accessible_get_process_id(app, NULL) == pid) {
      status = 3;
      AtspiAccessible* active = NULL;
      gint windows = atspi_accessible_get_child_count(app, NULL);
      for (gint w = 0; w < windows; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, NULL);
        if (window == NULL) continue;
        gchar* name = atspi_accessible_get_name(window, NULL);
        if (title == NULL || (name != NULL && strcmp(name, title) == 0)) {
          walk(window, 0);
          status = 0;
        } else {
          AtspiStateSet* states = atspi_accessible_get_state_set(window);
          const gboolean is_active = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
          g_object_unref(states);
          fprintf(stderr, "a window named \"%s\"%s\n", name != NULL ? name : "",
                  is_active ? " (active)" : "");
          if (is_active && active == NULL) active = g_object_ref(window);
        }
        g_free(name);
        g_object_unref(window);
      }
      if (status == 3 && active != NULL) {
        walk(active, 0);
        status = 0;
      }
      if (active != NULL) g_object_unref(active);
    }
    g_object_unref(app);
  }
  if (desktop != NULL) g_object_unref(desktop);
  if (status == 2) fprintf(stderr, "no application of process %u on the accessibility bus\n", pid);
  fflush(stdout);
  return status;
}
