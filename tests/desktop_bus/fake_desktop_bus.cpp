// A stand-in for two desktop services on a test's private session bus, recording what the
// program asks of them:
// - the notification service (org.freedesktop.Notifications): Notify and
//   CloseNotification are written to the record file, one JSON object a line; ids count
//   from 1;
// - with --color-scheme=N, the settings portal (org.freedesktop.portal.Desktop,
//   org.freedesktop.portal.Settings) answering org.freedesktop.appearance color-scheme.
// The test drives it through com.quenlo.test.FakeDesktop at /com/quenlo/test (on either
// name): InvokeAction(u id, s action) emits ActionInvoked, InvokeActionWithToken(u id,
// s action, s token) emits ActivationToken and then ActionInvoked, as a desktop that
// grants the click the right to bring a window forward does; SetColorScheme(u) changes
// the scheme and emits SettingChanged.
//
// Usage: quenlo-fake-desktop-bus --record FILE [--color-scheme N]
// The first line of the record file, {"event":"ready"}, says both names are owned.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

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
  </interface>
</node>)XML";

struct State {
  std::ofstream record;
  GDBusConnection* bus = nullptr;
  guint32 next_id = 1;
  int color_scheme = -1;  // -1: no portal
  int names_owned = 0;
  int names_wanted = 1;
};

void write(State& state, const nlohmann::json& line) {
  state.record << line.dump() << '\n';
  state.record.flush();
}

void emit(State& state, const char* path, const char* interface, const char* signal,
          GVariant* parameters) {
  g_dbus_connection_emit_signal(state.bus, nullptr, path, interface, signal, parameters, nullptr);
}

void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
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
    const guint32 id = replaces != 0 ? replaces : state.next_id++;
    nlohmann::json line = {
        {"call", "Notify"}, {"id", id},           {"app_name", app_name}, {"replaces_id", replaces},
        {"app_icon", icon}, {"summary", summary}, {"body", body}};
    nlohmann::json action_list = nlohmann::json::array();
    gsize count = 0;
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
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (name == "InvokeAction" || name == "InvokeActionWithToken") {
    guint32 id = 0;
    const gchar* action = nullptr;
    const gchar* token = nullptr;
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
  } else if (name == "SetColorScheme") {
    guint32 scheme = 0;
    g_variant_get(parameters, "(u)", &scheme);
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

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer) {
  if (std::strcmp(property, "version") == 0) return g_variant_new_uint32(2);
  return nullptr;
}

void on_name(GDBusConnection*, const gchar*, gpointer data) {
  State& state = *static_cast<State*>(data);
  if (++state.names_owned == state.names_wanted) write(state, {{"event", "ready"}});
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake desktop bus: lost or could not own %s\n", name);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else if (arg.rfind("--color-scheme=", 0) == 0) {
      state.color_scheme = std::stoi(arg.substr(15));
    }
  }
  if (record.empty()) {
    std::fprintf(stderr, "usage: %s --record FILE [--color-scheme=N]\n", argv[0]);
    return 2;
  }
  state.record.open(record, std::ios::app);
  GError* error = nullptr;
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state.bus == nullptr) {
    std::fprintf(stderr, "fake desktop bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  auto export_interface = [&](const char* path, int index) {
    g_dbus_connection_register_object(state.bus, path, node->interfaces[index], &vtable, &state,
                                      nullptr, nullptr);
  };
  export_interface("/org/freedesktop/Notifications", 0);
  export_interface("/com/quenlo/test", 2);
  if (state.color_scheme >= 0) {
    export_interface("/org/freedesktop/portal/desktop", 1);
    state.names_wanted = 2;
    g_bus_own_name_on_connection(state.bus, "org.freedesktop.portal.Desktop",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_name_lost, &state,
                                 nullptr);
  }
  g_bus_own_name_on_connection(state.bus, "org.freedesktop.Notifications",
                               G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_name_lost, &state, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
