// The relay of the engine's own notifications (see worker_notifications_impl.h) and the
// one notification it hands to the page features for each.
#include <utility>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/notifier_impl.h"
#include "platform/gtk/worker_notifications_impl.h"

namespace quenlo::platform::gtk {

namespace {

constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kServicePath[] = "/org/freedesktop/Notifications";
// Worker notifications are numbered apart from the engine's page notifications.
constexpr uint64_t kFirstId = uint64_t{1} << 62;
// Enough to find the predecessor of any notification the desktop still shows.
constexpr size_t kMaxRemembered = 128;

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// One notification of the engine's, waiting for the program's answer to its Notify call.
class WorkerNotification final : public PageNotification {
 public:
  WorkerNotification(uint64_t id, std::string title, std::string body, std::string tag,
                     GDBusMethodInvocation* invocation, WorkerNotificationRelay* relay,
                     std::weak_ptr<bool> relay_alive)
      : m_id(id),
        m_title(std::move(title)),
        m_body(std::move(body)),
        m_tag(std::move(tag)),
        m_invocation(invocation),
        m_relay(relay),
        m_relay_alive(std::move(relay_alive)) {}
  ~WorkerNotification() override { answer(0); }

  uint64_t id() const override { return m_id; }
  const std::string& title() const override { return m_title; }
  const std::string& body() const override { return m_body; }
  const std::string& tag() const override { return m_tag; }
  // The engine hears the desktop's click itself (ActionInvoked for the id it was given)
  // and passes it to the worker; the program has brought the window forward by then.
  void clicked() override {}
  // Not shown (over the budget, or the desktop refused it): the engine is told id 0.
  void closed() override { answer(0); }
  void shown(uint32_t desktop_id) override {
    if (auto alive = m_relay_alive.lock(); alive && *alive) m_relay->remember(desktop_id, m_tag);
    answer(desktop_id);
  }

 private:
  void answer(uint32_t desktop_id) {
    if (m_invocation == nullptr) return;
    // Takes the invocation's reference.
    g_dbus_method_invocation_return_value(std::exchange(m_invocation, nullptr),
                                          g_variant_new("(u)", desktop_id));
  }

  uint64_t m_id;
  std::string m_title;
  std::string m_body;
  std::string m_tag;
  GDBusMethodInvocation* m_invocation;  // null once answered
  WorkerNotificationRelay* m_relay;
  std::weak_ptr<bool> m_relay_alive;
};

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

}  // namespace

std::unique_ptr<WorkerNotificationRelay> WorkerNotificationRelay::attach(
    GDBusConnection* bus, std::shared_ptr<const PageFeatures> features) {
  if (bus == nullptr || g_dbus_connection_get_unique_name(bus) == nullptr ||
      introspection() == nullptr) {
    return nullptr;
  }
  std::unique_ptr<WorkerNotificationRelay> relay(
      new WorkerNotificationRelay(bus, std::move(features)));
  if (relay->m_object == 0) return nullptr;
  return relay;
}

WorkerNotificationRelay::WorkerNotificationRelay(GDBusConnection* bus,
                                                 std::shared_ptr<const PageFeatures> features)
    : m_bus(G_DBUS_CONNECTION(g_object_ref(bus))),
      m_own_name(g_dbus_connection_get_unique_name(bus)),
      m_features(std::move(features)) {
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
  m_object = g_dbus_connection_register_object(
      m_bus, kWorkerRelayPath, introspection()->interfaces[0], &vtable, this, nullptr, nullptr);
  if (m_object != 0) {
    m_filter = g_dbus_connection_add_filter(m_bus, on_message, this, nullptr);
  }
}

WorkerNotificationRelay::~WorkerNotificationRelay() {
  // The relay lives as long as the program's web view, that is the whole run. GDBus may
  // still be inside the filter while it is removed (the filter runs on its own thread); the
  // filter reads only the connection's unique name. A call already redirected that arrives
  // once the object is gone is answered by GDBus with an error, which the engine takes as a
  // notification not shown.
  if (m_filter != 0) g_dbus_connection_remove_filter(m_bus, m_filter);
  if (m_object != 0) g_dbus_connection_unregister_object(m_bus, m_object);
  *m_alive = false;
  g_object_unref(m_bus);
}

GDBusMessage* WorkerNotificationRelay::on_message(GDBusConnection*, GDBusMessage* message,
                                                  gboolean incoming, gpointer self) noexcept {
  return guarded(message, [&]() -> GDBusMessage* {
    auto* relay = static_cast<WorkerNotificationRelay*>(self);
    if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_object_get_data(G_OBJECT(message), kOwnNotifyKey) != nullptr ||
        g_strcmp0(g_dbus_message_get_member(message), "Notify") != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), kInterface) != 0 ||
        g_strcmp0(g_dbus_message_get_path(message), kServicePath) != 0) {
      return message;
    }
    // The engine's own Notify: sent to the relay instead, through the bus, so that the
    // engine's call is answered like any other.
    GError* raw_error = nullptr;
    GDBusMessage* copy = g_dbus_message_copy(message, &raw_error);
    GErrorPtr error(raw_error);
    if (copy == nullptr) {
      return message;
    }
    g_dbus_message_set_destination(copy, relay->m_own_name.c_str());
    g_dbus_message_set_path(copy, kWorkerRelayPath);
    g_object_unref(message);
    return copy;
  });
}

void WorkerNotificationRelay::on_method_call(GDBusConnection*, const gchar* sender, const gchar*,
                                             const gchar*, const gchar* method,
                                             GVariant* parameters,
                                             GDBusMethodInvocation* invocation,
                                             gpointer self) noexcept {
  guarded([&] {
    auto* relay = static_cast<WorkerNotificationRelay*>(self);
    // Only this process's own redirected calls: another bus peer must not make the program
    // show notifications in its name.
    if (g_strcmp0(sender, relay->m_own_name.c_str()) != 0 || g_strcmp0(method, "Notify") != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.AccessDenied", "Not accepted from this sender");
      return;
    }
    relay->notify(parameters, invocation);
  });
}

void WorkerNotificationRelay::notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  guint32 replaces = 0;
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, &replaces, nullptr, &summary, &body,
                nullptr, nullptr, nullptr);
  if (!m_features->on_show_notification) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 0u));
    return;
  }
  std::string tag = tag_for(replaces);
  const uint64_t id = kFirstId + m_next++;
  auto notification = std::make_shared<WorkerNotification>(id, summary, body, std::move(tag),
                                                           invocation, this, m_alive);
  m_features->on_show_notification(std::move(notification));
}

std::string WorkerNotificationRelay::tag_for(uint32_t replaces) {
  if (auto it = m_tags.find(replaces); replaces != 0 && it != m_tags.end()) {
    return it->second;
  }
  // A page's tag comes from a C string and never holds a NUL byte: this one never equals
  // any of them.
  return std::string("\0worker ", 8) + std::to_string(m_next);
}

void WorkerNotificationRelay::remember(uint32_t desktop_id, const std::string& tag) {
  if (desktop_id == 0) return;
  if (m_tags.count(desktop_id) == 0) m_order.push_back(desktop_id);
  m_tags[desktop_id] = tag;
  while (m_order.size() > kMaxRemembered) {
    m_tags.erase(m_order.front());
    m_order.pop_front();
  }
}

}  // namespace quenlo::platform::gtk
