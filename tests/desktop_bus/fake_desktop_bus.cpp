// A stand-in for desktop services on a test's private session bus, recording what the
// program asks of them, one JSON object a line in the record file:
// - the notification service (org.freedesktop.Notifications; left out with
//   --no-notifications): Notify and CloseNotification; ids count from 1;
// - with --color-scheme=N, the settings portal (org.freedesktop.portal.Desktop,
//   org.freedesktop.portal.Settings) answering org.freedesktop.appearance color-scheme;
// - with --tray, a tray's org.kde.StatusNotifierWatcher: each RegisterStatusNotifierItem
//   is recorded, and then the item's properties as the tray reads them
//   ({"event":"item", "Id", "Title", "Status", "Menu", "IconName", "Category", "pixmaps"});
// - always: the launcher counts broadcast on com.canonical.Unity.LauncherEntry
//   ({"signal":"LauncherEntry", "app_uri", "count", "count_visible"}).
// The test drives it through com.quenlo.test.FakeDesktop at /com/quenlo/test (on any of
// its names): InvokeAction(u id, s action) emits ActionInvoked, InvokeActionWithToken(u id,
// s action, s token) emits ActivationToken and then ActionInvoked, as a desktop that
// grants the click the right to bring a window forward does; SetColorScheme(u) changes
// the scheme and emits SettingChanged; with --tray, ActivateItem(s token) hands the item
// the activation token and activates it, ReadMenu() records the item's menu as the tray
// shows it ({"event":"menu", "items": [...]}) and ClickMenu(s label) clicks the item
// with that label.
//
// Usage: quenlo-fake-desktop-bus --record FILE [--color-scheme=N] [--tray]
//        [--no-notifications]
// The line {"event":"ready"} says every name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// main exports these interfaces by their position here: 0 notifications, 1 settings, 2 the test's
// controls, 3 the tray watcher. A new one belongs at the end, or the indices in main must change
// with it. GDBus checks the arguments of a call against these signatures before on_call runs, so
// the formats on_call unpacks with must match them.
constexpr char kXml[] = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="com.quenlo.test.FakeDesktop">
    <method name="InvokeAction"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="InvokeActionWithToken">
      <arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    </method>
    <method name="SetColorScheme"><arg type="u" direction="in"/></method>
    <method name="ActivateItem"><arg type="s" direction="in"/></method>
    <method name="ReadMenu"/>
    <method name="ClickMenu"><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// What the callbacks share. main owns it and passes its address to GDBus as user data, so it must
// outlive the main loop. The callbacks run one at a time on the thread of that loop, which is why
// nothing here is locked.
struct State {
  std::ofstream record;
  GDBusConnection* bus = nullptr;
  guint32 next_id = 1;
  int color_scheme = -1;  // -1: no portal
  // Counted up by on_name until it reaches names_wanted. It never goes down, since losing a name
  // ends the process.
  int names_owned = 0;
  int names_wanted = 0;
  // The registered tray item: its bus name and object path.
  std::string item_name;
  // Both strings are set by RegisterStatusNotifierItem, and a later registration replaces them. An
  // empty item_name means that no item has registered.
  std::string item_path;
};

// Appends one JSON object as a line. The flush lets a test read the line while this process still
// runs, and keeps it when the process is ended from outside or through std::exit, which doesn't
// destroy main's State.
void write(State& state, const nlohmann::json& line) {
  state.record << line.dump() << '\n';
  state.record.flush();
}

// Broadcasts a signal: the null destination addresses it to whoever subscribed. `parameters` is a
// fresh, floating variant that GDBus takes over, so callers don't unref it.
void emit(State& state, const char* path, const char* interface, const char* signal,
          GVariant* parameters) {
  g_dbus_connection_emit_signal(state.bus, nullptr, path, interface, signal, parameters, nullptr);
}

// A call to the tray item's owner, waited for (the test's control call waits with it).
GVariant* call_item(State& state, const char* path, const char* interface, const char* method,
                    GVariant* parameters, const char* reply_type, std::string& error) {
  // The main loop stands still during this call, for up to 5000 ms, and other requests to this
  // process are handled only afterwards. An item that made a blocking call back to this process
  // before answering would therefore run into the time limit. ClickMenu makes up to three such
  // calls in a row, so the test's own call may need 15 seconds.
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      state.bus, state.item_name.c_str(), path, interface, method, parameters,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &raw);
  // `error` is written only on failure and never cleared, so a caller that passes the same string
  // to several calls keeps the last failure even if a later call succeeds. A null reply goes with
  // a set error; otherwise the caller must unref the reply.
  if (raw != nullptr) {
    error = raw->message;
    g_error_free(raw);
  }
  return reply;
}

// Looks the name up first as a string and then as an object path, because a lookup fails when the
// type differs, and a property such as Menu may hold a path. The result is a copy and stays valid
// after `props` is released. A missing property and an empty one both give "".
std::string string_property(GVariant* props, const char* name) {
  const gchar* value = nullptr;
  if (g_variant_lookup(props, name, "&s", &value)) return value;
  if (g_variant_lookup(props, name, "&o", &value)) return value;
  return "";
}

// Reads the item's properties as a tray does right after it registered.
void record_item(State& state) {
  std::string error;
  GVariant* reply =
      call_item(state, state.item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})", error);
  // A failure is recorded as an item line too, with "error" in place of the properties, so a test
  // waiting for the line learns the reason.
  if (reply == nullptr) {
    write(state, {{"event", "item"}, {"error", error}});
    return;
  }
  GVariant* props = g_variant_get_child_value(reply, 0);
  nlohmann::json line = {{"event", "item"}, {"name", state.item_name}};
  for (const char* name : {"Id", "Title", "Status", "Menu", "IconName", "Category"}) {
    line[name] = string_property(props, name);
  }
  nlohmann::json pixmaps = nlohmann::json::array();
  if (GVariant* list = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    // Only the size of the pixel data is kept, not the pixels: a 22 by 22 icon with four bytes a
    // pixel becomes [22, 22, 1936]. The "@ay" hands out a new reference on each round, released
    // before the next one overwrites the pointer.
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
      pixmaps.push_back({width, height, g_variant_n_children(bytes)});
      g_variant_unref(bytes);
    }
    g_variant_unref(list);
  }
  line["pixmaps"] = pixmaps;
  g_variant_unref(props);
  g_variant_unref(reply);
  write(state, line);
}

// The item's menu as (items, error): each item's id and the properties a tray shows.
nlohmann::json read_menu(State& state, std::string& error) {
  std::string menu_path = "/MenuBar";
  nlohmann::json items = nlohmann::json::array();
  // A tray asks the menu to bring itself up to date before it opens it.
  if (GVariant* shown = call_item(state, menu_path.c_str(), "com.canonical.dbusmenu", "AboutToShow",
                                  g_variant_new("(i)", 0), "(b)", error)) {
    g_variant_unref(shown);
  }
  // An empty list of names asks for all properties. In the call below, 0 is the menu's root and -1
  // sets no limit on depth.
  const gchar* no_names[] = {nullptr};
  GVariant* reply = call_item(state, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, no_names), "(u(ia{sv}av))", error);
  // An empty array comes back both for an empty menu and for a failed call; only `error` tells
  // them apart. It may also hold a failure of AboutToShow although the layout was read.
  if (reply == nullptr) return items;
  // The reply is (revision, root), and the root is (id, properties, children), hence the indices 1
  // and 2.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    gint32 id = 0;
    GVariant* props = nullptr;
    // The null pointer skips the child's own children, so entries of submenus don't appear in the
    // result, and ClickMenu can't find them.
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    nlohmann::json item = {{"id", id}};
    const gchar* text = nullptr;
    // A key is set only when the item sent the property with the expected type. A test can thus
    // tell a property left out from one sent as false or 0; no defaults are filled in. The text
    // points into `props`, and the JSON copies it before `props` is released.
    if (g_variant_lookup(props, "label", "&s", &text)) item["label"] = text;
    if (g_variant_lookup(props, "type", "&s", &text)) item["type"] = text;
    if (g_variant_lookup(props, "toggle-type", "&s", &text)) item["toggle-type"] = text;
    gint32 toggle = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &toggle)) item["toggle-state"] = toggle;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) item["enabled"] = flag != FALSE;
    if (g_variant_lookup(props, "visible", "b", &flag)) item["visible"] = flag != FALSE;
    items.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return items;
}

// Handles the method calls of the four interfaces. It goes by the method name alone, which works
// because no two interfaces in kXml share one; a new method needs a name of its own. Each path
// must answer the invocation exactly once, hence the returns after the early errors. Where a call
// is recorded, its line is written before the reply, so a test can look for it as soon as the call
// returns.
void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer data) {
  State& state = *static_cast<State*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar *app_name, *icon, *summary, *body;
    guint32 replaces = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    // A replacement keeps its id and uses up no new one: two new notifications get 1 and 2, one
    // replacing 1 gets 1 again, and the next new one gets 3.
    const guint32 id = replaces != 0 ? replaces : state.next_id++;
    nlohmann::json line = {
        {"call", "Notify"}, {"id", id},           {"app_name", app_name}, {"replaces_id", replaces},
        {"app_icon", icon}, {"summary", summary}, {"body", body}};
    nlohmann::json action_list = nlohmann::json::array();
    gsize count = 0;
    // Only the array is allocated here; its strings belong to `actions`. That is why g_free is
    // enough, and why they are copied into the JSON before `actions` is released.
    const gchar** strings = g_variant_get_strv(actions, &count);
    for (gsize i = 0; i < count; ++i) action_list.push_back(strings[i]);
    g_free(strings);
    line["actions"] = action_list;
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) line["desktop_entry"] = entry;
    g_variant_unref(actions);
    g_variant_unref(hints);
    write(state, line);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    // The id isn't compared with those handed out: an unknown one is recorded, answered and
    // reported as closed in the same way.
    write(state, {{"call", "CloseNotification"}, {"id", id}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Reason 3: closed by a call to CloseNotification.
    emit(state, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
         "NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "quenlo", "1", "1.2"));
  } else if ((name == "ReadOne" || name == "Read") && state.color_scheme >= 0) {
    // Reached only with a color scheme set; otherwise both methods end in the unknown method error
    // at the bottom. The request is recorded before the key is checked, so lookups of other
    // settings show up in the record too.
    const gchar *name_space, *key;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    write(state, {{"call", name}, {"namespace", name_space}, {"key", key}});
    if (std::strcmp(name_space, "org.freedesktop.appearance") != 0 ||
        std::strcmp(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
      return;
    }
    GVariant* value = g_variant_new_uint32(static_cast<guint32>(state.color_scheme));
    // Read wraps the value in one more variant.
    if (name == "Read") value = g_variant_new_variant(value);
    // The "(v)" adds the outer variant for both methods: ReadOne answers a variant holding the
    // number, Read a variant holding a variant holding the number.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (name == "InvokeAction" || name == "InvokeActionWithToken") {
    guint32 id = 0;
    const gchar* action = nullptr;
    const gchar* token = nullptr;
    // The signals go out before the reply, and the id isn't checked against earlier Notify calls.
    // A test can thus also send an action for a notification that was never shown.
    if (name == "InvokeAction") {
      g_variant_get(parameters, "(u&s)", &id, &action);
    } else {
      g_variant_get(parameters, "(u&s&s)", &id, &action, &token);
      emit(state, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
           "ActivationToken", g_variant_new("(us)", id, token));
    }
    emit(state, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
         g_variant_new("(us)", id, action));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    write(state, {{"call", "RegisterStatusNotifierItem"}, {"service", service}});
    // The item names its bus name (its object at /StatusNotifierItem), or only a path on
    // the caller's connection.
    state.item_name = service[0] == '/' ? sender : service;
    // With ":1.9" as the service, the item is at ":1.9", path "/StatusNotifierItem". With
    // "/example/Item" sent by ":1.9", it is at ":1.9", path "/example/Item".
    state.item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    // The reply must go out before record_item asks for the properties. An item that waits for its
    // registration to finish couldn't answer GetAll until then, and both sides would wait for the
    // time limit.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    emit(state, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
         "StatusNotifierItemRegistered", g_variant_new("(s)", service));
    record_item(state);
  } else if (name == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "ActivateItem" || name == "ReadMenu" || name == "ClickMenu") {
    if (state.item_name.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.quenlo.test.Error",
                                                 "no item registered");
      return;
    }
    std::string error;
    if (name == "ActivateItem") {
      const gchar* token = nullptr;
      g_variant_get(parameters, "(&s)", &token);
      // An empty token skips this step, so a test can activate the item without one. The token
      // goes first because the item needs it by the time it handles Activate.
      if (*token != '\0') {
        if (GVariant* r = call_item(state, state.item_path.c_str(), "org.kde.StatusNotifierItem",
                                    "ProvideXdgActivationToken", g_variant_new("(s)", token),
                                    nullptr, error)) {
          g_variant_unref(r);
        }
      }
      if (GVariant* r = call_item(state, state.item_path.c_str(), "org.kde.StatusNotifierItem",
                                  "Activate", g_variant_new("(ii)", 0, 0), nullptr, error)) {
        g_variant_unref(r);
      }
      // A failed call to the item doesn't fail the test's call, which still gets a normal reply;
      // the failure shows only as "error" in this line. The same holds for ReadMenu and ClickMenu.
      write(state, {{"call", "ActivateItem"}, {"error", error}});
    } else if (name == "ReadMenu") {
      nlohmann::json items = read_menu(state, error);
      write(state, {{"event", "menu"}, {"items", items}, {"error", error}});
    } else {
      const gchar* label = nullptr;
      g_variant_get(parameters, "(&s)", &label);
      nlohmann::json items = read_menu(state, error);
      // Stays -1 when no label matches: nothing is clicked then, and the recorded id of -1 shows
      // it. With equal labels the last one wins, so of ids 3 and 5, both labelled "Open", 5 is
      // clicked. An item without a label counts as "", and an empty label would pick the last of
      // those.
      int id = -1;
      for (const auto& item : items) {
        if (item.value("label", "") == label) id = item["id"];
      }
      if (id >= 0) {
        if (GVariant* r =
                call_item(state, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                          nullptr, error)) {
          g_variant_unref(r);
        }
      }
      write(state, {{"call", "ClickMenu"}, {"label", label}, {"id", id}, {"error", error}});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "SetColorScheme") {
    guint32 scheme = 0;
    g_variant_get(parameters, "(u)", &scheme);
    // Stored before the signal is sent, so a program that reads the setting again on
    // SettingChanged gets the new value.
    state.color_scheme = static_cast<int>(scheme);
    emit(state, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
         "SettingChanged",
         g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                       g_variant_new_uint32(scheme)));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
  (void)path;
  (void)interface;
}

// Answers property reads for the exported interfaces, by property name alone as on_call does for
// methods. The watcher says that a host is registered, so that an item looking for a tray finds
// one.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
  const State& state = *static_cast<State*>(data);
  if (std::strcmp(property, "version") == 0) return g_variant_new_uint32(2);
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) {
    return g_variant_new_boolean(TRUE);
  }
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
    const gchar* none[] = {nullptr};
    const gchar* one[] = {state.item_name.c_str(), nullptr};
    // The -1 says that the array ends with a null pointer. The strings are copied, so the result
    // doesn't depend on item_name staying as it is.
    return g_variant_new_strv(state.item_name.empty() ? none : one, -1);
  }
  return nullptr;
}

void on_launcher_entry(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  State& state = *static_cast<State*>(data);
  // The subscription takes the signal from any sender and object path, and its arguments aren't
  // checked against kXml. Unpacking another type with the format below would be an error, so such
  // a signal is dropped without a line.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  g_variant_get(parameters, "(&s@a{sv})", &uri, &props);
  nlohmann::json line = {{"signal", "LauncherEntry"}, {"app_uri", uri}};
  gint64 count = 0;
  // The count must be a 64-bit integer: one sent with another type is left out of the line, just
  // like one not sent.
  if (g_variant_lookup(props, "count", "x", &count)) line["count"] = count;
  gboolean visible = FALSE;
  if (g_variant_lookup(props, "count-visible", "b", &visible))
    line["count_visible"] = visible != FALSE;
  g_variant_unref(props);
  write(state, line);
}

// Runs once for each name gained. With --tray and notifications on, two names are wanted, and
// "ready" is written at the second. The comparison is for equality, so the line is written once.
void on_name(GDBusConnection*, const gchar*, gpointer data) {
  State& state = *static_cast<State*>(data);
  if (++state.names_owned == state.names_wanted) write(state, {{"event", "ready"}});
}

// Called both when a name is taken away and when it couldn't be had at first. Ending here makes
// the problem visible at once, where a test would otherwise wait for a "ready" line that never
// comes.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake desktop bus: lost or could not own %s\n", name);
  std::exit(1);
}

}  // namespace

// Reads the options, connects to the session bus, exports the objects, and only then asks for the
// names. A client that sees a name appear may call at once, so the object behind it must already
// be there. After that the callbacks do the work.
int main(int argc, char** argv) {
  State state;
  std::string record;
  bool notifications = true;
  bool tray = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else if (arg.rfind("--color-scheme=", 0) == 0) {
      // The prefix is 15 characters long, so "--color-scheme=1" leaves "1". A negative number has
      // the same effect as leaving the option out: no portal.
      state.color_scheme = std::stoi(arg.substr(15));
    } else if (arg == "--tray") {
      tray = true;
    } else if (arg == "--no-notifications") {
      notifications = false;
    }
  }
  if (record.empty()) {
    std::fprintf(stderr,
                 "usage: %s --record FILE [--color-scheme=N] [--tray] [--no-notifications]\n",
                 argv[0]);
    return 2;
  }
  // Lines are added to an existing file. A test that uses one file for two runs still finds the
  // "ready" line of the first.
  state.record.open(record, std::ios::app);
  GError* error = nullptr;
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state.bus == nullptr) {
    std::fprintf(stderr, "fake desktop bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // The null entry is the setter: the properties in kXml are read-only. The same two handlers
  // serve the four interfaces.
  const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  auto export_interface = [&](const char* path, int index) {
    g_dbus_connection_register_object(state.bus, path, node->interfaces[index], &vtable, &state,
                                      nullptr, nullptr);
  };
  // The controls are exported whatever the options are.
  export_interface("/com/quenlo/test", 2);
  // The null arguments are the sender, object path and first argument to filter by, so the signal
  // is taken from whichever program sends it.
  g_dbus_connection_signal_subscribe(state.bus, nullptr, "com.canonical.Unity.LauncherEntry",
                                     "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_launcher_entry, &state, nullptr);
  std::vector<const char*> names;
  if (state.color_scheme >= 0) {
    export_interface("/org/freedesktop/portal/desktop", 1);
    names.push_back("org.freedesktop.portal.Desktop");
  }
  if (tray) {
    export_interface("/StatusNotifierWatcher", 3);
    names.push_back("org.kde.StatusNotifierWatcher");
  }
  if (notifications) {
    export_interface("/org/freedesktop/Notifications", 0);
    names.push_back("org.freedesktop.Notifications");
  }
  // Set before any name is requested, since on_name compares against it.
  state.names_wanted = static_cast<int>(names.size());
  // With no name to own, on_name never runs, so the line has to be written here. This happens with
  // --no-notifications and neither of the other two services.
  if (names.empty()) write(state, {{"event", "ready"}});
  for (const char* name : names) {
    g_bus_own_name_on_connection(state.bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, on_name,
                                 on_name_lost, &state, nullptr);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Nothing in the program quits this loop: the process runs until it is ended from outside or
  // on_name_lost exits.
  g_main_loop_run(loop);
  return 0;
}
