// The menu bar: one application action per standard item, a GMenu model of the menus,
// and the keyboard accelerators.
//
// The model is installed with gtk_application_set_menubar, where desktops that export
// application menus show it; the windows themselves draw no menu bar, so the page still
// fills the whole window. The accelerators are bound to the actions and work either way.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/engine_sandbox.h"
#include "platform/gtk/glib_util.h"
#include "platform/gtk/rendering.h"
#include "platform/gtk/runtime_impl.h"
#include "platform/gtk/window_impl.h"

namespace quenlo::platform::gtk {

namespace {

struct ActionName {
  MenuAction action;
  const char* name;
};

constexpr std::array kActionNames{
    ActionName{MenuAction::About, "about"},
    ActionName{MenuAction::Services, "services"},
    ActionName{MenuAction::Hide, "hide"},
    ActionName{MenuAction::HideOthers, "hide-others"},
    ActionName{MenuAction::Quit, "quit"},
    ActionName{MenuAction::CloseWindow, "close-window"},
    ActionName{MenuAction::Undo, "undo"},
    ActionName{MenuAction::Redo, "redo"},
    ActionName{MenuAction::Cut, "cut"},
    ActionName{MenuAction::Copy, "copy"},
    ActionName{MenuAction::Paste, "paste"},
    ActionName{MenuAction::SelectAll, "select-all"},
    ActionName{MenuAction::ToggleFullScreen, "toggle-fullscreen"},
    ActionName{MenuAction::Minimize, "minimize"},
    ActionName{MenuAction::Zoom, "zoom"},
    ActionName{MenuAction::Back, "go-back"},
    ActionName{MenuAction::Forward, "go-forward"},
    ActionName{MenuAction::ZoomIn, "zoom-in"},
    ActionName{MenuAction::ZoomOut, "zoom-out"},
    ActionName{MenuAction::ActualSize, "actual-size"},
    ActionName{MenuAction::Find, "find"},
    ActionName{MenuAction::Print, "print"},
};

// GMenu labels treat "_" as the mnemonic marker; a label shows its text as given.
std::string menu_label(const std::string& label) {
  std::string escaped;
  for (char c : label) {
    if (c == '_') {
      escaped += '_';
    }
    escaped += c;
  }
  return escaped;
}

// A menu key as the toolkit knows it: a key value and modifiers. `key` is 0 when the item
// has no key or its key is not one a menu key may be.
struct ToolkitKey {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

guint named_keyval(MenuKey::Named named) {
  switch (named) {
    case MenuKey::Named::Left:
      return GDK_KEY_Left;
    case MenuKey::Named::Right:
      return GDK_KEY_Right;
    case MenuKey::Named::Back:
      return GDK_KEY_Back;
    case MenuKey::Named::Forward:
      return GDK_KEY_Forward;
    case MenuKey::Named::KeypadPlus:
      return GDK_KEY_KP_Add;
    case MenuKey::Named::KeypadMinus:
      return GDK_KEY_KP_Subtract;
    case MenuKey::Named::None:
      break;
  }
  return 0;
}

ToolkitKey toolkit_key(const MenuKey& menu_key) {
  ToolkitKey out;
  const char c = menu_key.key;
  if (menu_key.named != MenuKey::Named::None) {
    if (c != 0) return out;
    out.key = named_keyval(menu_key.named);
  } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '=') {
    out.key = gdk_unicode_to_keyval(static_cast<guint32>(c));
  } else {
    return out;
  }
  unsigned modifiers = 0;
  if (menu_key.modifiers & MenuKey::kPrimary) modifiers |= GDK_CONTROL_MASK;
  if (menu_key.modifiers & MenuKey::kShift) modifiers |= GDK_SHIFT_MASK;
  if (menu_key.modifiers & MenuKey::kAlt) modifiers |= GDK_MOD1_MASK;
  if (menu_key.modifiers & MenuKey::kSuper) modifiers |= GDK_SUPER_MASK;
  out.modifiers = GdkModifierType(modifiers);
  return out;
}

// A key whose character is typed with Shift on common layouts ("+" is Shift-= on a US
// keyboard): Shift held or not, it is the same key.
bool shift_is_part_of(const MenuKey& menu_key) { return menu_key.key == '+'; }

// What a menu key is written as in an error.
std::string describe(const MenuKey& menu_key) {
  if (menu_key.key != 0) return std::string(1, menu_key.key);
  return "named key " + std::to_string(static_cast<int>(menu_key.named));
}

// The toolkit's accelerator text for a key ("<Control>w").
std::string accelerator_text(const ToolkitKey& key) {
  GCharPtr name(gtk_accelerator_name(key.key, key.modifiers));
  return name ? std::string(name.get()) : std::string();
}

const char* action_name(MenuAction action) {
  for (const auto& entry : kActionNames) {
    if (entry.action == action) {
      return entry.name;
    }
  }
  return nullptr;
}

}  // namespace

Status RuntimeImpl::set_menu(std::vector<Menu> menus, AboutInfo about) {
  note_thread_use();
  // Check every key before installing anything, so a bad table leaves no half menu behind.
  for (const auto& menu : menus) {
    for (const auto& item : menu.items) {
      if (item.action != MenuAction::Separator && action_name(item.action) == nullptr) {
        return fail("menu item " + item.label + " has no action");
      }
      std::vector<MenuKey> keys = item.more_keys;
      if (!item.key.empty()) keys.push_back(item.key);
      for (const MenuKey& key : keys) {
        if (toolkit_key(key).key == 0) {
          return fail("invalid key '" + describe(key) + "' for " + item.label);
        }
      }
    }
  }
  m_about = std::move(about);
  m_menus = menus;
  m_shortcuts.clear();
  for (const auto& menu : menus) {
    for (const auto& item : menu.items) {
      std::vector<MenuKey> keys = item.more_keys;
      if (!item.key.empty()) keys.insert(keys.begin(), item.key);
      for (const MenuKey& menu_key : keys) {
        const ToolkitKey key = toolkit_key(menu_key);
        Shortcut shortcut;
        shortcut.key = gdk_keyval_to_lower(key.key);
        shortcut.modifiers = key.modifiers;
        shortcut.shift_free = shift_is_part_of(menu_key);
        shortcut.action = item.action;
        m_shortcuts.push_back(shortcut);
      }
    }
  }

  for (const auto& entry : kActionNames) {
    if (g_action_map_lookup_action(G_ACTION_MAP(m_app), entry.name) != nullptr) {
      continue;
    }
    GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(on_menu_action), this);
    g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(action));
    g_object_unref(action);
  }

  GObjectPtr<GMenu> bar(g_menu_new());
  // Accelerators per action; an action listed twice (Close Window) keeps every key.
  std::vector<std::pair<std::string, std::vector<std::string>>> accels;
  for (const auto& menu : menus) {
    GObjectPtr<GMenu> submenu(g_menu_new());
    GObjectPtr<GMenu> section(g_menu_new());
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(section.get()));
      }
      section.reset(g_menu_new());
    };
    for (const auto& item : menu.items) {
      if (item.action == MenuAction::Separator) {
        close_section();
        continue;
      }
      const std::string detailed = std::string("app.") + action_name(item.action);
      GObjectPtr<GMenuItem> entry(
          g_menu_item_new(menu_label(item.label).c_str(), detailed.c_str()));
      if (!item.key.empty()) {
        const std::string accelerator = accelerator_text(toolkit_key(item.key));
        g_menu_item_set_attribute(entry.get(), "accel", "s", accelerator.c_str());
        auto it = std::find_if(accels.begin(), accels.end(),
                               [&](const auto& a) { return a.first == detailed; });
        if (it == accels.end()) {
          it = accels.insert(accels.end(), {detailed, {}});
        }
        if (std::find(it->second.begin(), it->second.end(), accelerator) == it->second.end()) {
          it->second.push_back(accelerator);
        }
      }
      g_menu_append_item(section.get(), entry.get());
    }
    close_section();
    g_menu_append_submenu(bar.get(), menu_label(menu.title).c_str(), G_MENU_MODEL(submenu.get()));
  }
  gtk_application_set_menubar(m_app, G_MENU_MODEL(bar.get()));

  // The menu model shows each item's key, but the keys are not bound as application
  // accelerators: GTK would act on those before the web view sees the key, and the page
  // would never get Ctrl-A, Ctrl-Z, Ctrl-C... The page gets every key first; a key it
  // leaves unhandled comes back to the window, which acts on it (window.cpp). GTK reads
  // accelerators out of the model when it is installed, so they are cleared here.
  const char* none[] = {nullptr};
  for (const auto& [detailed, keys] : accels) {
    (void)keys;
    gtk_application_set_accels_for_action(m_app, detailed.c_str(), none);
  }
  return {};
}

std::optional<MenuAction> RuntimeImpl::shortcut_action(const GdkEventKey* event) const {
  if (event == nullptr) {
    return std::nullopt;
  }
  GdkModifierType state = GdkModifierType(event->state);
  GdkDisplay* display =
      event->window != nullptr ? gdk_window_get_display(event->window) : gdk_display_get_default();
  if (GdkKeymap* keymap = display != nullptr ? gdk_keymap_get_for_display(display) : nullptr) {
    gdk_keymap_add_virtual_modifiers(keymap, &state);
  }
  // Control, Shift, Alt and Super as the menu names them; the real modifier bits that
  // stand behind the virtual ones (Super is also Mod4, Alt may also be Meta) are left out.
  const guint mask = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  const guint relevant = state & mask;
  const guint key = gdk_keyval_to_lower(event->keyval);
  for (const Shortcut& shortcut : m_shortcuts) {
    const guint wanted = shortcut.modifiers & mask;
    const guint held = shortcut.shift_free ? relevant & ~GDK_SHIFT_MASK : relevant;
    if (shortcut.key == key && wanted == held) {
      return shortcut.action;
    }
  }
  return std::nullopt;
}

namespace {

constexpr char kActionKey[] = "quenlo-menu-action";
constexpr char kPopupKey[] = "quenlo-application-menu";

}  // namespace

GtkWidget* RuntimeImpl::popup_menu_for(GtkWidget* window) {
  if (m_menus.empty() || window == nullptr) {
    return nullptr;
  }
  if (auto* made = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kPopupKey))) {
    return made;
  }
  GtkWidget* popup = gtk_menu_new();
  for (const Menu& menu : m_menus) {
    GtkWidget* submenu = gtk_menu_new();
    int items = 0;
    bool separate = false;
    for (const MenuItem& item : menu.items) {
      // Nothing on this desktop answers to these two; a menu a person opens by hand
      // shows only what does something.
      if (item.action == MenuAction::Services || item.action == MenuAction::HideOthers) {
        continue;
      }
      if (item.action == MenuAction::Separator) {
        separate = items > 0;
        continue;
      }
      if (separate) {
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
        separate = false;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.key.empty()) {
        const ToolkitKey key = toolkit_key(item.key);
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry)); GTK_IS_ACCEL_LABEL(label)) {
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key.key, key.modifiers);
        }
      }
      g_object_set_data(G_OBJECT(entry), kActionKey,
                        GINT_TO_POINTER(static_cast<int>(item.action) + 1));
      g_signal_connect(entry, "activate", G_CALLBACK(on_popup_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
      ++items;
    }
    if (items == 0) {
      gtk_widget_destroy(submenu);
      continue;
    }
    GtkWidget* title = gtk_menu_item_new_with_label(menu.title.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), title);
  }
  gtk_widget_show_all(popup);
  gtk_menu_attach_to_widget(GTK_MENU(popup), window, nullptr);
  g_object_set_data(G_OBJECT(window), kPopupKey, popup);
  return popup;
}

void RuntimeImpl::on_popup_item(GtkMenuItem* item, gpointer self) noexcept {
  guarded([&] {
    const int stored = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kActionKey));
    if (stored > 0) {
      static_cast<RuntimeImpl*>(self)->perform(static_cast<MenuAction>(stored - 1));
    }
  });
}

void RuntimeImpl::on_menu_action(GSimpleAction* action, GVariant*, gpointer self) noexcept {
  guarded([&] {
    const std::string_view name = g_action_get_name(G_ACTION(action));
    for (const auto& entry : kActionNames) {
      if (name == entry.name) {
        static_cast<RuntimeImpl*>(self)->perform(entry.action);
      }
    }
  });
}

void RuntimeImpl::perform(MenuAction action) {
  WindowImpl* window = active_window();
  switch (action) {
    case MenuAction::Quit:
      request_exit(0);
      return;
    case MenuAction::About:
      show_about();
      return;
    case MenuAction::Hide:
      for (auto& each : m_windows) {
        (void)each->hide();
      }
      return;
    case MenuAction::Services:
    case MenuAction::HideOthers:
    case MenuAction::Separator:
      // Linux desktops have no Services menu and no "hide the other applications":
      // the items stay for the familiar layout and do nothing.
      return;
    default:
      break;
  }
  if (window == nullptr) {
    return;
  }
  switch (action) {
    case MenuAction::CloseWindow:
      window->request_close();
      break;
    case MenuAction::Minimize:
      (void)window->minimize();
      break;
    case MenuAction::Zoom:
      if (window->maximized()) {
        (void)window->unmaximize();
      } else {
        (void)window->maximize();
      }
      break;
    case MenuAction::ToggleFullScreen:
      (void)window->set_fullscreen(!window->fullscreen());
      break;
    case MenuAction::Undo:
      window->webview_impl().execute_editing_command(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case MenuAction::Redo:
      window->webview_impl().execute_editing_command(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case MenuAction::Cut:
      window->webview_impl().execute_editing_command(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuAction::Copy:
      window->webview_impl().execute_editing_command(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuAction::Paste:
      window->webview_impl().execute_editing_command(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuAction::SelectAll:
      window->webview_impl().execute_editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case MenuAction::Back:
      (void)window->webview_impl().go_back();
      break;
    case MenuAction::Forward:
      (void)window->webview_impl().go_forward();
      break;
    case MenuAction::ZoomIn:
      window->webview_impl().zoom(WebViewImpl::Zoom::In);
      break;
    case MenuAction::ZoomOut:
      window->webview_impl().zoom(WebViewImpl::Zoom::Out);
      break;
    case MenuAction::ActualSize:
      window->webview_impl().zoom(WebViewImpl::Zoom::Reset);
      break;
    case MenuAction::Find:
      window->show_find_bar();
      break;
    case MenuAction::Print:
      window->webview_impl().print();
      break;
    default:
      break;
  }
}

void RuntimeImpl::show_about() {
  if (m_about_dialog == nullptr) {
    m_about_dialog = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(m_about_dialog);
    gtk_about_dialog_set_program_name(about, m_about.name.c_str());
    gtk_about_dialog_set_version(about, m_about.version.c_str());
    if (!m_about.logo_png.empty()) {
      // The logo comes as PNG bytes; a logo that does not decode leaves the default.
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (loader != nullptr) {
        if (gdk_pixbuf_loader_write(loader, m_about.logo_png.data(), m_about.logo_png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
          if (GdkPixbuf* logo = gdk_pixbuf_loader_get_pixbuf(loader)) {
            gtk_about_dialog_set_logo(about, logo);
          }
        } else {
          gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
      }
    }
    if (!m_about.copyright.empty()) {
      gtk_about_dialog_set_copyright(about, m_about.copyright.c_str());
    }
    // Without a logo of its own, the panel shows the program's icon, the one its windows
    // carry.
    for (auto& window : m_windows) {
      if (!m_about.logo_png.empty()) break;
      if (GdkPixbuf* icon = gtk_window_get_icon(window->gtk_window())) {
        gtk_about_dialog_set_logo(about, icon);
        break;
      }
    }
    gtk_window_set_title(GTK_WINDOW(m_about_dialog), ("About " + m_about.name).c_str());
    // Closing the panel only hides it; the same panel comes back next time.
    g_signal_connect(m_about_dialog, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    g_signal_connect(m_about_dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete),
                     nullptr);
  }
  // Below the program's own lines, what changes while it runs, and how its pages are
  // drawn (a blank or black window on some drivers is cured by software rendering; About
  // shows which is in use). Made again each time the panel is shown.
  std::string comments = m_about.comments;
  const std::string status = m_about.status ? m_about.status() : std::string();
  if (!status.empty()) comments += (comments.empty() ? "" : "\n") + status;
  WindowImpl* main_window = m_windows.empty() ? nullptr : m_windows.front().get();
  comments += (comments.empty() ? "" : "\n") +
              rendering::describe(main_window ? GTK_WIDGET(main_window->gtk_window()) : nullptr);
  // And whether the page runs inside the engine's sandbox (a line only when it does not).
  if (std::string sandbox = engine_sandbox::describe(); !sandbox.empty()) {
    comments += "\n" + sandbox;
  }
  gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(m_about_dialog), comments.c_str());
  gtk_window_present_with_time(GTK_WINDOW(m_about_dialog), compat::focus_timestamp(m_about_dialog));
}

}  // namespace quenlo::platform::gtk
