// The tray item on the session bus: a StatusNotifierItem whose menu is a
// com.canonical.dbusmenu object, the two interfaces KDE Plasma, the GNOME Shell
// AppIndicator extension, Xfce, Cinnamon, MATE and the wlroots bars read.
// StatusNotifierItem: https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/
// dbusmenu: the com.canonical.dbusmenu interface description of libdbusmenu
// (https://github.com/AyatanaIndicators/libdbusmenu, libdbusmenu-glib/dbus-menu.xml).
//
// The item claims the name org.kde.StatusNotifierItem-<pid>-1 and registers it with the
// tray's org.kde.StatusNotifierWatcher whenever a watcher is on the bus: where none is,
// the objects wait unseen and nothing is reported; a tray started later (or restarted)
// finds the item when its watcher appears.
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/runtime_impl.h"
#include "platform/gtk/tray_impl.h"

namespace quenlo::platform::gtk {

namespace {

// Publishes one tray icon and its menu as two D-Bus objects and turns what the user does there
// into TrayCommand values for a handler. The first show() exports both objects, claims the bus
// name and watches for a tray; registration follows once the name is owned and a watcher is
// present. From then on each show() replaces m_item and signals the parts that changed, and the
// tray reads the new values back through the property and layout calls. Clicks and the menu's
// opening arrive as method calls and leave through run(). m_item and m_revision are the state both
// directions share.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
// A watcher that does not answer within this time is taken as absent for that call.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming calls and property reads against this text before the handlers below see
// them, so a new method or property has to be declared here and answered there. The order of the
// two interfaces matters as well: start() takes the item as interfaces[0] and the menu as
// interfaces[1].
constexpr char kIntrospection[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/>
      <arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// The menu's items. The root is 0; the count line is there only while it has a label.
enum MenuId : int {
  // These numbers travel over the bus as dbusmenu item ids: a tray sends them back in its events,
  // so they identify items and say nothing about position, which kMenuOrder decides.
  kRoot = 0,
  kShow = 1,
  kCount = 2,
  kFirstSeparator = 3,
  kStartAtLogin = 4,
  kSecondSeparator = 5,
  kQuit = 6,
  // The highest id. menu_has() uses it as its upper bound, so an item added with a larger number
  // stays unknown until that bound moves too.
  kNotice = 7,  // shown after the count line
};

// The items under the root, in menu order.
constexpr MenuId kMenuOrder[] = {kShow,         kCount,           kNotice, kFirstSeparator,
                                 kStartAtLogin, kSecondSeparator, kQuit};

GDBusNodeInfo* introspection() {
  // Parsed once; the text is the program's own and always parses.
  static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// dbusmenu labels mark their access key with "_"; a label shows its text as given.
std::string menu_label(const std::string& label) {
  // For example "a_b" becomes "a__b", which a tray draws as "a_b" with no access key.
  std::string escaped;
  for (char c : label) {
    if (c == '_') escaped += '_';
    escaped += c;
  }
  return escaped;
}

// The icon as StatusNotifierItem pixmaps, a(iiay): width, height and ARGB32 pixels in
// network byte order.
GVariant* icon_pixmaps(const std::optional<Icon>& icon) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // An absent icon, a zero side or a buffer that is not exactly width * height * 4 bytes gives an
  // empty array, which is still a valid a(iiay). A 2 by 2 icon needs 16 bytes. The product is
  // computed in size_t, so it does not wrap at 32 bits on a 64-bit system.
  if (icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() == size_t{icon->width} * icon->height * 4) {
    std::vector<guint8> argb(icon->rgba.size());
    for (size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      // Alpha moves from last to first and the colours shift up by one: the RGBA bytes 10, 20, 30,
      // 255 become 255, 10, 20, 30. Writing single bytes gives network order whatever the host's
      // own byte order is.
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // The array is copied into the variant, so argb may go out of scope. The variant is floating,
    // and the "@ay" below takes it over.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(icon->width),
                          static_cast<gint32>(icon->height), bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

bool same_icon(const std::optional<Icon>& a, const std::optional<Icon>& b) {
  // Two absent icons count as equal; one absent and one present count as different, so adding or
  // removing an icon is announced as a change.
  if (!a || !b) return !a && !b;
  return a->width == b->width && a->height == b->height && a->rgba == b->rgba;
}

std::vector<std::string> string_list(GVariant* strv) {
  // "&s" lends pointers into strv; each name is copied into a std::string, which lets callers
  // release the variant as soon as this returns.
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, strv);
  const gchar* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
  return out;
}

// The four functions from here to the vtables are the C callbacks GDBus calls. `self` is the tray
// passed as user data in start(). Sender, path and interface are ignored, because each vtable
// serves exactly one object with one interface.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) noexcept {
  guarded(
      [&] { static_cast<StatusNotifierTray*>(self)->item_call(method, parameters, invocation); });
}

GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                   GError**, gpointer self) noexcept {
  return guarded(static_cast<GVariant*>(nullptr),
                 [&] { return static_cast<StatusNotifierTray*>(self)->item_property(name); });
}

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) noexcept {
  guarded(
      [&] { static_cast<StatusNotifierTray*>(self)->menu_call(method, parameters, invocation); });
}

GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                   GError**, gpointer self) noexcept {
  return guarded(static_cast<GVariant*>(nullptr),
                 [&] { return static_cast<StatusNotifierTray*>(self)->menu_property(name); });
}

// The null third entry is the property setter: every property in the introspection text is
// read-only.
constexpr GDBusInterfaceVTable kItemVTable = {item_method, item_get, nullptr, {}};
constexpr GDBusInterfaceVTable kMenuVTable = {menu_method, menu_get, nullptr, {}};

}  // namespace

// The tray takes its own reference to the connection, dropped in the destructor. A null bus is
// accepted and makes show() do nothing. With process id 4321 the name is
// "org.kde.StatusNotifierItem-4321-1", so two running processes do not compete for it.
StatusNotifierTray::StatusNotifierTray(GDBusConnection* bus)
    : m_bus(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      m_name("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1") {}

StatusNotifierTray::~StatusNotifierTray() {
  if (m_bus == nullptr) return;
  // The watch, the name claim and both objects carry a raw `this`, so they are withdrawn before
  // the tray's memory goes, and while the connection they belong to is still referenced. An id of
  // 0 means that step was not reached or failed, so a partly completed start() is undone
  // correctly.
  if (m_watch_id != 0) g_bus_unwatch_name(m_watch_id);
  if (m_name_id != 0) g_bus_unown_name(m_name_id);
  if (m_item_object != 0) g_dbus_connection_unregister_object(m_bus, m_item_object);
  if (m_menu_object != 0) g_dbus_connection_unregister_object(m_bus, m_menu_object);
  g_object_unref(m_bus);
}

void StatusNotifierTray::set_handler(std::function<void(TrayCommand, const std::string&)> handler) {
  m_handler = std::move(handler);
}

void StatusNotifierTray::show(const TrayItem& item) {
  // Without a usable connection the item is not stored either, so m_item keeps the last state that
  // could be published.
  if (m_bus == nullptr || g_dbus_connection_is_closed(m_bus)) return;
  // The new item is stored before any signal goes out: a tray answers a signal by reading
  // properties, and those reads are served from m_item. The old value is kept for the comparisons
  // below.
  const TrayItem before = std::exchange(m_item, item);
  // The first call sends no change signals, as no tray has read an earlier state; it will fetch
  // everything after registration.
  if (!m_started) {
    start();
    return;
  }
  if (before.title != item.title) emit_item_signal("NewTitle");
  if (before.icon_name != item.icon_name || !same_icon(before.icon, item.icon)) {
    emit_item_signal("NewIcon");
  }
  // The title and the count label are the two texts of the tooltip, so a changed title sends both
  // NewTitle and NewToolTip, while a changed count sends NewToolTip and, further down, a menu
  // update.
  if (before.title != item.title || before.count_label != item.count_label) {
    emit_item_signal("NewToolTip");
  }
  // Any field the menu draws belongs in this comparison; one left out would leave an open tray
  // with the old text. However many of them differ, one LayoutUpdated is sent.
  if (before.show_label != item.show_label || before.count_label != item.count_label ||
      before.notice_label != item.notice_label ||
      before.start_at_login_label != item.start_at_login_label ||
      before.start_at_login != item.start_at_login ||
      before.start_at_login_enabled != item.start_at_login_enabled ||
      before.quit_label != item.quit_label) {
    // The revision rises before the signal so that the signal, and each GetLayout reply after it,
    // carries the new number. Naming the root as parent asks the tray to read the whole menu
    // again, which also covers the count or notice line coming or going. AboutToShow relies on
    // this increment too.
    ++m_revision;
    g_dbus_connection_emit_signal(m_bus, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", m_revision, gint32{kRoot}), nullptr);
  }
}

void StatusNotifierTray::start() {
  // Set before any step that can fail, so this sequence runs at most once per tray.
  m_started = true;
  GDBusNodeInfo* info = introspection();
  if (info == nullptr) return;
  // Both objects are exported before the name is claimed and the watcher is told, so a tray that
  // learns of the item can read it at once. Errors are not collected; a returned id of 0 marks the
  // failure.
  m_item_object = g_dbus_connection_register_object(m_bus, kItemPath, info->interfaces[0],
                                                    &kItemVTable, this, nullptr, nullptr);
  m_menu_object = g_dbus_connection_register_object(m_bus, kMenuPath, info->interfaces[1],
                                                    &kMenuVTable, this, nullptr, nullptr);
  // With either object missing, no name is claimed and no watcher is looked for, so the item stays
  // unseen. The one that did register is removed by the destructor.
  if (m_item_object == 0 || m_menu_object == 0) return;
  // The name and the watcher are reported later from the main loop, in no fixed order. Both
  // callbacks therefore set their own flag and then try register_item().
  m_name_id = g_bus_own_name_on_connection(m_bus, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           on_name_acquired, nullptr, this, nullptr);
  m_watch_id =
      g_bus_watch_name_on_connection(m_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

void StatusNotifierTray::on_name_acquired(GDBusConnection*, const gchar*, gpointer self) noexcept {
  guarded([&] {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    tray->m_name_owned = true;
    tray->register_item();
  });
}

void StatusNotifierTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*,
                                             gpointer self) noexcept {
  guarded([&] {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    tray->m_watcher_present = true;
    tray->register_item();
  });
}

void StatusNotifierTray::on_watcher_vanished(GDBusConnection*, const gchar*,
                                             gpointer self) noexcept {
  // Also called at once when no watcher is there at all: nothing to do until one comes.
  static_cast<StatusNotifierTray*>(self)->m_watcher_present = false;
}

void StatusNotifierTray::register_item() {
  // Whichever of the two callbacks comes first stops here, and the second one gets through. When a
  // tray restarts, m_watcher_present goes false and then true again while the name stays owned, so
  // the item is registered anew with the new watcher.
  if (!m_name_owned || !m_watcher_present || g_dbus_connection_is_closed(m_bus)) return;
  // A tray that refuses the item or does not answer leaves it unseen; the reply is not
  // waited for.
  g_dbus_connection_call(m_bus, kWatcherName, kWatcherPath, kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", m_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr,
                         nullptr);
}

void StatusNotifierTray::emit_item_signal(const char* signal, GVariant* parameters) {
  // The null destination broadcasts the signal to whoever listens on the bus.
  g_dbus_connection_emit_signal(m_bus, nullptr, kItemPath, kItemInterface, signal, parameters,
                                nullptr);
}

void StatusNotifierTray::run(TrayCommand command, const std::string& activation_token) {
  // Commands that arrive before set_handler() was called are dropped, not queued.
  if (m_handler) m_handler(command, activation_token);
}

void StatusNotifierTray::item_call(const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation) {
  const std::string name = method;
  if (name == "ProvideXdgActivationToken") {
    const gchar* token = nullptr;
    g_variant_get(parameters, "(&s)", &token);
    // A newer token replaces one that was not used. "&s" only lends the text, so it is copied
    // before the parameters go away.
    m_activation_token = token != nullptr ? token : "";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // None of the item's methods has a result, so one empty reply serves them all. It is sent before
  // the handler runs, so the tray does not wait for the window to appear.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The click's coordinates are not read. Taking the token also empties it: after "abc" was handed
  // over, the first Activate passes "abc" and the next one passes an empty string.
  if (name == "Activate") {
    // The token a tray hands over just before the click it belongs to (KDE Plasma on
    // Wayland does); it serves that one activation.
    run(TrayCommand::Show, std::exchange(m_activation_token, std::string()));
  }
  // ContextMenu: the tray shows the menu itself. SecondaryActivate and Scroll do nothing.
}

GVariant* StatusNotifierTray::item_property(const gchar* name) {
  // This chain answers every property the introspection text declares for the item. GDBus refuses
  // undeclared names itself, so the null at the end is reached only if a property is declared
  // there without an answer here; keep the two in step.
  const std::string property = name;
  if (property == "Category") return g_variant_new_string("Communications");
  if (property == "Id") return g_variant_new_string(m_item.id.c_str());
  if (property == "Title") return g_variant_new_string(m_item.title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string(m_item.icon_name.c_str());
  if (property == "IconPixmap") return icon_pixmaps(m_item.icon);
  // These are answered with an empty array of the declared type, since a reply must match the
  // signature even when there is no picture.
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
    return icon_pixmaps(std::nullopt);
  }
  if (property == "IconThemePath" || property == "OverlayIconName" ||
      property == "AttentionIconName" || property == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", m_item.icon_name.c_str(), icon_pixmaps(std::nullopt),
                         m_item.title.c_str(), m_item.count_label.c_str());
  }
  // False tells the tray that a plain click should call Activate, and that the menu is for the
  // secondary click.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

bool StatusNotifierTray::menu_has(int id) const {
  // The one test for whether an id exists at this moment. Ids -1 and 8 fail the range; id 2 exists
  // only while there is a count label, id 7 only while there is a notice label. Layout, property
  // and event calls all go through it, so a hidden line is unknown to each of them.
  return id >= kRoot && id <= kNotice && (id != kCount || !m_item.count_label.empty()) &&
         (id != kNotice || !m_item.notice_label.empty());
}

GVariant* StatusNotifierTray::menu_properties(int id, const std::vector<std::string>& names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* key, GVariant* value) {
    // An empty list of names means all properties, as dbusmenu defines it; otherwise only the
    // listed ones are added.
    if (names.empty() || std::find(names.begin(), names.end(), key) != names.end()) {
      g_variant_builder_add(&props, "{sv}", key, value);
    } else {
      // A value that is not wanted still has a floating reference nobody took. Sinking it first
      // and then releasing it frees it.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  switch (id) {
    case kRoot:
      // This property tells the tray that the root has children; without it the item may be drawn
      // as having no menu.
      add("children-display", g_variant_new_string("submenu"));
      break;
    case kShow:
      add("label", g_variant_new_string(menu_label(m_item.show_label).c_str()));
      break;
    case kCount:
      add("label", g_variant_new_string(menu_label(m_item.count_label).c_str()));
      // The count is information, not a command, so it is greyed out. Items that can be clicked
      // leave "enabled" out, because dbusmenu takes a missing value as true.
      add("enabled", g_variant_new_boolean(FALSE));
      break;
    case kNotice:
      add("label", g_variant_new_string(menu_label(m_item.notice_label).c_str()));
      add("enabled", g_variant_new_boolean(FALSE));
      break;
    case kFirstSeparator:
    case kSecondSeparator:
      add("type", g_variant_new_string("separator"));
      break;
    case kStartAtLogin:
      add("label", g_variant_new_string(menu_label(m_item.start_at_login_label).c_str()));
      add("toggle-type", g_variant_new_string("checkmark"));
      // In dbusmenu 1 is checked and 0 is unchecked. The tray does not flip the mark by itself: it
      // changes when show() brings an item with a new start_at_login.
      add("toggle-state", g_variant_new_int32(m_item.start_at_login ? 1 : 0));
      if (!m_item.start_at_login_enabled) add("enabled", g_variant_new_boolean(FALSE));
      break;
    case kQuit:
      add("label", g_variant_new_string(menu_label(m_item.quit_label).c_str()));
      break;
    default:
      break;
  }
  return g_variant_builder_end(&props);
}

GVariant* StatusNotifierTray::menu_layout(int id, int depth,
                                          const std::vector<std::string>& names) const {
  // Tested before the builder is set up, so returning null leaves nothing to free. GetLayout turns
  // the null into an InvalidArgs error.
  if (!menu_has(id)) return nullptr;
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children. Depth 0 asks for the item alone, and -1 for all levels; since the
  // menu is one level deep, 1 and -1 give the same result.
  if (id == kRoot && depth != 0) {
    for (const int child : kMenuOrder) {
      // Skipping absent lines keeps the order of the rest. With neither count nor notice the
      // children are 1, 3, 4, 5, 6; with both they are 1, 2, 7, 3, 4, 5, 6.
      if (!menu_has(child)) continue;
      g_variant_builder_add(&children, "v", menu_layout(child, depth - 1, names));
    }
  }
  // Passing the address of the builder ends it and consumes its contents, and "@a{sv}" takes over
  // the floating properties, so nothing is released here.
  return g_variant_new("(i@a{sv}av)", id, menu_properties(id, names), &children);
}

void StatusNotifierTray::menu_call(const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation) {
  const std::string name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const std::vector<std::string> wanted = string_list(names);
    g_variant_unref(names);
    GVariant* layout = menu_layout(parent, depth, wanted);
    if (layout == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
      return;
    }
    // The revision sent along lets the tray tell whether this layout is older than a LayoutUpdated
    // it has received.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", m_revision, layout));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const std::vector<std::string> wanted = string_list(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) {
      // Ids that do not exist are left out of the reply instead of failing the whole call, so a
      // tray holding an old layout still gets the items that remain.
      if (menu_has(id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(id, wanted));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    // The one requested name serves as the filter, so the dictionary holds at most one entry. An
    // unknown id and a property the item does not set end in the same error.
    GVariant* props = menu_has(id) ? menu_properties(id, {property}) : nullptr;
    GVariant* value = props != nullptr ? g_variant_lookup_value(props, property, nullptr) : nullptr;
    // props is floating and has no other owner, so it is sunk and released here. The value found
    // has its own reference and outlives it.
    if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event" || name == "EventGroup") {
    // The answer goes out first: a command may end the loop (Quit).
    std::vector<int> clicked;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Sorts one event: an unknown id goes to the error list, a click is remembered for later, and
    // other events such as hovering are ignored.
    auto note = [&](gint32 id, const gchar* event) {
      if (!menu_has(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicked.push_back(id);
      }
    };
    if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      note(id, event);
      // Event has no result to carry the ids, so an unknown one is passed over without an error.
      // The builder was started for both calls and must be cleared here, as this branch does not
      // turn it into a variant.
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) note(id, event);
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    }
    // Clicks run in the order they arrived, from a local list, so a handler that calls show() does
    // not disturb the loop. Clicks on the count, the notice, the separators or the root match no
    // case and do nothing.
    for (int id : clicked) {
      if (id == kShow) run(TrayCommand::Show);
      // Checked again here although the item is shown greyed out: the click comes from another
      // process, and the state may have changed since that menu was drawn.
      if (id == kStartAtLogin && m_item.start_at_login_enabled) {
        run(TrayCommand::ToggleStartAtLogin);
      }
      if (id == kQuit) run(TrayCommand::Quit);
    }
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    // The handler may call show() while it handles MenuOpening, which raises m_revision if the
    // menu changed. Here the reply has to wait for it: going from revision 4 to 5 answers true,
    // and the tray reads the layout again before it opens the menu. For items other than the root
    // the answer is false.
    const guint32 revision = m_revision;
    if (id == kRoot) run(TrayCommand::MenuOpening);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", m_revision != revision));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    const guint32 revision = m_revision;
    bool root = false;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) {
      if (!menu_has(id)) g_variant_builder_add(&errors, "i", id);
      // Collected in a flag so that MenuOpening runs once for the group, even if the root is
      // listed twice.
      root = root || id == kRoot;
    }
    g_variant_unref(ids);
    if (root) run(TrayCommand::MenuOpening);
    GVariantBuilder updates;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    // Only the root can need an update, because changes are published for the menu as a whole. The
    // reply holds the ids to read again first, then the unknown ids.
    if (m_revision != revision) g_variant_builder_add(&updates, "i", gint32{kRoot});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

GVariant* StatusNotifierTray::menu_property(const gchar* name) {
  // As with item_property(), these answers cover each property declared for the menu interface and
  // have to stay in step with it.
  const std::string property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

Tray* RuntimeImpl::tray() {
  note_thread_use();
  // Made on the first call and kept for the life of the runtime, which owns it; callers get a
  // plain pointer. GApplication returns a null connection when it has no session bus, and callers
  // then still get a tray, one whose show() does nothing.
  if (!m_tray) {
    m_tray = std::make_unique<StatusNotifierTray>(
        g_application_get_dbus_connection(G_APPLICATION(m_app)));
  }
  return m_tray.get();
}

}  // namespace quenlo::platform::gtk
