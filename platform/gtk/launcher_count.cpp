// The count on the program's launcher: the com.canonical.Unity.LauncherEntry interface,
// which the GNOME docks (Dash to Dock, Ubuntu Dock), KDE Plasma's task manager, Plank,
// Latte and others follow. The program broadcasts the signal Update(app_uri, properties)
// with "count" and "count-visible" whenever the count changes, and answers Query with
// what it shows now for a dock that starts later and asks.
// Interface: https://wiki.ubuntu.com/Unity/LauncherAPI
#include <utility>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/runtime_impl.h"
#include "platform/gtk/tray_impl.h"

namespace quenlo::platform::gtk {

namespace {

// Registration and emission share this path, so the Update signals come from the same object that
// answers Query.
constexpr char kPath[] = "/com/quenlo/desktop/LauncherEntry";
constexpr char kInterface[] = "com.canonical.Unity.LauncherEntry";

// GDBus dispatches only the methods declared here, and checks replies against these types, so the
// signature must stay in step with the tuple query() builds.
constexpr char kIntrospection[] = R"XML(<node>
  <interface name="com.canonical.Unity.LauncherEntry">
    <method name="Query"><arg type="s" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <signal name="Update"><arg type="s"/><arg type="a{sv}"/></signal>
  </interface>
</node>)XML";

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer self) noexcept {
  guarded([&] {
    if (g_strcmp0(method, "Query") == 0) {
      g_dbus_method_invocation_return_value(invocation,
                                            static_cast<UnityLauncherCount*>(self)->query());
    } else {
      // A D-Bus caller waits for a reply until its timeout, so the other branch answers too, with
      // an error.
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  });
}

constexpr GDBusInterfaceVTable kVTable = {on_method, nullptr, nullptr, {}};

}  // namespace

// A null bus is accepted: the object then registers nothing and set_count() returns early.
UnityLauncherCount::UnityLauncherCount(GDBusConnection* bus, const std::string& desktop_id)
    : m_bus(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      m_app_uri("application://" + desktop_id) {
  if (m_bus == nullptr) return;
  // Parsed once and kept for the life of the process, so later instances reuse the same
  // description.
  static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (info != nullptr) {
    // The registration holds a bare `this`, which is why the destructor must unregister it. An id
    // of 0 means registration failed; set_count() can still emit signals.
    m_object = g_dbus_connection_register_object(m_bus, kPath, info->interfaces[0], &kVTable, this,
                                                 nullptr, nullptr);
  }
}

UnityLauncherCount::~UnityLauncherCount() {
  if (m_bus == nullptr) return;
  if (m_object != 0) g_dbus_connection_unregister_object(m_bus, m_object);
  g_object_unref(m_bus);
}

// Returns a floating variant, which the "@" in query()'s format string takes over. A count of 3
// gives count 3 and count-visible true; 0 gives 0 and false, so a dock hides the badge.
GVariant* UnityLauncherCount::properties() const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(m_count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(m_count > 0));
  return g_variant_builder_end(&props);
}

GVariant* UnityLauncherCount::query() const {
  return g_variant_new("(s@a{sv})", m_app_uri.c_str(), properties());
}

void UnityLauncherCount::set_count(int64_t count) {
  if (count < 0) count = 0;
  // On a closed connection the new count is not stored either, so m_count stays at the last value
  // handed to the bus. Negative input has become 0 by here: -2 after 5 emits 0 once, and a second
  // -2 emits nothing.
  if (m_bus == nullptr || count == m_count || g_dbus_connection_is_closed(m_bus)) return;
  // Stored before the emit because query() reads m_count to build the signal's contents.
  m_count = count;
  g_dbus_connection_emit_signal(m_bus, nullptr, kPath, kInterface, "Update", query(), nullptr);
}

LauncherCount* RuntimeImpl::launcher_count() {
  note_thread_use();
  // Made on the first call and reused afterwards, so the bus connection and application id are
  // read only once.
  if (!m_launcher_count) {
    const gchar* id = g_application_get_application_id(G_APPLICATION(m_app));
    m_launcher_count = std::make_unique<UnityLauncherCount>(
        g_application_get_dbus_connection(G_APPLICATION(m_app)),
        std::string(id != nullptr ? id : "") + ".desktop");
  }
  return m_launcher_count.get();
}

}  // namespace quenlo::platform::gtk
