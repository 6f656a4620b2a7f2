/* quenlo-test-pointer: a pointer and a keyboard for a Wayland compositor's seat, driven
 * by the end-to-end harness. A headless compositor has no input devices; this client
 * makes a pointer with the wlr virtual-pointer protocol, so presses and motions reach the
 * windows under it as a mouse's would, and a keyboard that stays plugged in (the virtual
 * keyboard protocol). Without it the seat would have a keyboard only while wtype runs: a
 * window would then get the keyboard and its focus, or not, in a race with the keys wtype
 * sends at once. Keys pressed on this keyboard reach the focused window without the seat
 * changing keyboards (and keymaps) under it, which leaves and re-enters the window and
 * can close a menu's grab.
 *
 *   quenlo-test-pointer --width W --height H --commands FD --answers FD
 *
 * Reads one command per line from the commands descriptor and answers each with one
 * line on the answers descriptor once the compositor has taken it in (a round trip):
 *   move X Y     the pointer to X, Y of the W x H layout
 *   down B       press button B (1 left, 2 middle, 3 right)
 *   up B         release button B
 *   key NAME down|up   press or release the key of the keysym NAME ("Return",
 *                "Control_L", "a", "F10"); a keysym of the shifted level holds Shift
 *                with it. The modifiers the keyboard's state then holds are sent along.
 * "ok" or "error: ..." answers a command. The client ends when the commands descriptor
 * closes, or with status 1 when the compositor offers no virtual pointers.
 *
 * Single-threaded; owns its Wayland connection. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

/* The keyboard's keymap: the system's US layout, which the compositor compiles. */
static const char kKeymap[] =
    "xkb_keymap {\n"
    "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
    "  xkb_types { include \"complete\" };\n"
    "  xkb_compat { include \"complete\" };\n"
    "  xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
    "};\n";

struct state {
  struct wl_seat* seat;
  struct zwlr_virtual_pointer_manager_v1* manager;
  struct zwp_virtual_keyboard_manager_v1* keyboards;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  struct state* state = data;
  (void)version;
  if (strcmp(interface, wl_seat_interface.name) == 0 && state->seat == NULL) {
    state->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    state->manager =
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
  } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    state->keyboards =
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
  }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static uint32_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

/* The keyboard's keymap compiled here too: key names to key codes, and the modifiers a
 * press leaves held. */
struct keys {
  struct xkb_keymap* keymap;
  struct xkb_state* state;
  xkb_keycode_t shift;
};

/* The key code that gives `sym` at level 0 (or, with *shifted set, at level 1) of the
 * first layout; 0 when no key does. */
static xkb_keycode_t key_for(struct xkb_keymap* keymap, xkb_keysym_t sym, int* shifted) {
  for (int level = 0; level < 2; ++level) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap);
         code <= xkb_keymap_max_keycode(keymap); ++code) {
      const xkb_keysym_t* syms = NULL;
      int count =
          xkb_keymap_key_get_syms_by_level(keymap, code, 0, (xkb_level_index_t)level, &syms);
      for (int i = 0; i < count; ++i) {
        if (syms[i] == sym) {
          *shifted = level == 1;
          return code;
        }
      }
    }
  }
  return 0;
}

/* Presses or releases `code` (an xkb key code) and sends the modifiers held after it. */
static void send_key(struct zwp_virtual_keyboard_v1* keyboard, struct keys* keys,
                     xkb_keycode_t code, int down) {
  zwp_virtual_keyboard_v1_key(
      keyboard, now_ms(), code - 8,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  xkb_state_update_key(keys->state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  zwp_virtual_keyboard_v1_modifiers(
      keyboard, xkb_state_serialize_mods(keys->state, XKB_STATE_MODS_DEPRESSED),
      xkb_state_serialize_mods(keys->state, XKB_STATE_MODS_LATCHED),
      xkb_state_serialize_mods(keys->state, XKB_STATE_MODS_LOCKED),
      xkb_state_serialize_layout(keys->state, XKB_STATE_LAYOUT_EFFECTIVE));
}

/* "key NAME down|up": presses or releases the key of the keysym NAME, with Shift around
 * it when the keysym is on the shifted level; 0 when there is no such key or direction. */
static int press_key(struct zwp_virtual_keyboard_v1* keyboard, struct keys* keys, const char* name,
                     const char* direction) {
  const int down = strcmp(direction, "down") == 0;
  if (keys->state == NULL || (!down && strcmp(direction, "up") != 0)) return 0;
  const xkb_keysym_t sym = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
  int shifted = 0;
  const xkb_keycode_t code = sym != XKB_KEY_NoSymbol ? key_for(keys->keymap, sym, &shifted) : 0;
  if (code == 0) return 0;
  if (shifted && down) send_key(keyboard, keys, keys->shift, 1);
  send_key(keyboard, keys, code, down);
  if (shifted && !down) send_key(keyboard, keys, keys->shift, 0);
  return 1;
}

static int button_code(int button) {
  switch (button) {
    case 1:
      return BTN_LEFT;
    case 2:
      return BTN_MIDDLE;
    case 3:
      return BTN_RIGHT;
    default:
      return -1;
  }
}

/* One line from `fd` into `line` (without its newline); 0 at the end of input. */
static int read_line(int fd, char* line, size_t size) {
  size_t used = 0;
  for (;;) {
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return used > 0;
    if (c == '\n') break;
    if (used + 1 < size) line[used++] = c;
  }
  line[used] = '\0';
  return 1;
}

static void answer(int fd, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t put = write(fd, text, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    length -= (size_t)put;
  }
}

int main(int argc, char** argv) {
  long width = 0, height = 0;
  int commands = -1, answers = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--width") == 0) width = strtol(argv[i + 1], NULL, 10);
    if (strcmp(argv[i], "--height") == 0) height = strtol(argv[i + 1], NULL, 10);
    if (strcmp(argv[i], "--commands") == 0) commands = (int)strtol(argv[i + 1], NULL, 10);
    if (strcmp(argv[i], "--answers") == 0) answers = (int)strtol(argv[i + 1], NULL, 10);
  }
  if (width <= 0 || height <= 0 || commands < 0 || answers < 0) {
    fprintf(stderr, "usage: %s --width W --height H --commands FD --answers FD\n", argv[0]);
    return 2;
  }

  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "cannot connect to the Wayland display\n");
    return 1;
  }
  struct state state = {NULL, NULL, NULL};
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &state);
  wl_display_roundtrip(display);
  if (state.manager == NULL) {
    fprintf(stderr, "the compositor offers no zwlr_virtual_pointer_manager_v1\n");
    return 1;
  }
  struct zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(state.manager, state.seat);
  struct zwp_virtual_keyboard_v1* keyboard = NULL;
  if (state.keyboards != NULL && state.seat != NULL) {
    keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(state.keyboards, state.seat);
    int fd = memfd_create("quenlo-test-keymap", MFD_CLOEXEC);
    if (fd >= 0 && write(fd, kKeymap, sizeof kKeymap) == (ssize_t)sizeof kKeymap) {
      zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                     (uint32_t)sizeof kKeymap);
    }
    if (fd >= 0) close(fd);
  }
  struct keys keys = {NULL, NULL, 0};
  struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (context != NULL) {
    keys.keymap = xkb_keymap_new_from_string(context, kKeymap, XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  if (keys.keymap != NULL) {
    int shifted = 0;
    keys.state = xkb_state_new(keys.keymap);
    keys.shift = key_for(keys.keymap, XKB_KEY_Shift_L, &shifted);
  }
  wl_display_roundtrip(display);
  answer(answers, "ready\n");

  char line[256];
  while (read_line(commands, line, sizeof line)) {
    long a = 0, b = 0;
    char verb[16] = "";
    char name[64] = "";
    char direction[8] = "";
    if (sscanf(line, "key %63s %7s", name, direction) == 2) {
      if (keyboard == NULL || !press_key(keyboard, &keys, name, direction)) {
        answer(answers, "error: no such key\n");
        continue;
      }
    } else {
      int fields = sscanf(line, "%15s %ld %ld", verb, &a, &b);
      if (fields == 3 && strcmp(verb, "move") == 0 && a >= 0 && b >= 0 && a <= width &&
          b <= height) {
        zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), (uint32_t)a, (uint32_t)b,
                                                (uint32_t)width, (uint32_t)height);
      } else if (fields == 2 && (strcmp(verb, "down") == 0 || strcmp(verb, "up") == 0) &&
                 button_code((int)a) >= 0) {
        zwlr_virtual_pointer_v1_button(pointer, now_ms(), (uint32_t)button_code((int)a),
                                       strcmp(verb, "down") == 0
                                           ? WL_POINTER_BUTTON_STATE_PRESSED
                                           : WL_POINTER_BUTTON_STATE_RELEASED);
      } else {
        answer(answers, "error: unknown command\n");
        continue;
      }
      zwlr_virtual_pointer_v1_frame(pointer);
    }
    if (wl_display_roundtrip(display) < 0) {
      answer(answers, "error: the compositor went away\n");
      return 1;
    }
    answer(answers, "ok\n");
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  if (keyboard != NULL) zwp_virtual_keyboard_v1_destroy(keyboard);
  if (keys.state != NULL) xkb_state_unref(keys.state);
  if (keys.keymap != NULL) xkb_keymap_unref(keys.keymap);
  if (context != NULL) xkb_context_unref(context);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
