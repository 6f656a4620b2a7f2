// The desktop notification service on the session bus (org.freedesktop.Notifications,
// the Desktop Notifications Specification 1.2:
// https://specifications.freedesktop.org/notification-spec/latest/).
#include <utility>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/notifier_impl.h"
#include "platform/gtk/runtime_impl.h"

namespace quenlo::platform::gtk {

namespace {

// The bus name and the interface share one text but fill different arguments: method calls pass
// both, while the signal subscriptions pass only the interface and the path.
constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// A notification service that does not answer within this time is taken as absent for
// that call; the page's notification is then dropped.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

// Context of one Notify request, allocated in show() and freed in on_notify_done(). It is separate
// from the notifier because the reply can arrive after the notifier is destroyed.
struct FreedesktopNotifier::Call {
  FreedesktopNotifier* notifier;  // null once the notifier is gone
  std::function<void(uint32_t)> shown;
};

FreedesktopNotifier::FreedesktopNotifier(GDBusConnection* bus)
    : m_bus(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {
  if (m_bus == nullptr) {
    return;
  }
  // Any connection on the session bus may send a signal named ActionInvoked, to everyone
  // or to this program alone. Only the connection that owns the service's name speaks for
  // the desktop, and the owner changes when the server restarts: the watch follows it
  // (NameOwnerChanged) and the signals are taken from the current owner only.
  m_watch = g_bus_watch_name_on_connection(m_bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_server_appeared, on_server_vanished, this, nullptr);
}

FreedesktopNotifier::~FreedesktopNotifier() {
  for (Call* call : m_calls) {
    call->notifier = nullptr;
  }
  if (m_bus != nullptr) {
    g_bus_unwatch_name(m_watch);
    listen_to(nullptr);
    g_object_unref(m_bus);
  }
}

void FreedesktopNotifier::listen_to(const char* server) {
  for (guint* id : {&m_action_signal, &m_closed_signal, &m_token_signal}) {
    if (*id != 0) g_dbus_connection_signal_unsubscribe(m_bus, *id);
    *id = 0;
  }
  // A token or a click the last server left half-done is not the next one's.
  m_tokens.clear();
  m_server = server != nullptr ? server : "";
  if (server == nullptr) {
    return;
  }
  auto subscribe = [&](const char* signal) {
    return g_dbus_connection_signal_subscribe(m_bus, server, kInterface, signal, kPath, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  };
  m_action_signal = subscribe("ActionInvoked");
  m_closed_signal = subscribe("NotificationClosed");
  // Since version 1.2 of the Desktop Notifications protocol the server sends, just before
  // ActionInvoked, the token that lets the program bring its window forward.
  m_token_signal = subscribe("ActivationToken");
}

void FreedesktopNotifier::on_server_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                             gpointer self) noexcept {
  guarded([&] { static_cast<FreedesktopNotifier*>(self)->listen_to(owner); });
}

void FreedesktopNotifier::on_server_vanished(GDBusConnection*, const gchar*,
                                             gpointer self) noexcept {
  guarded([&] { static_cast<FreedesktopNotifier*>(self)->listen_to(nullptr); });
}

void FreedesktopNotifier::set_handlers(std::function<void(uint32_t, const std::string&)> activated,
                                       std::function<void(uint32_t)> closed) {
  m_activated = std::move(activated);
  m_closed = std::move(closed);
}

void FreedesktopNotifier::show(const DesktopNotification& notification,
                               std::function<void(uint32_t id)> shown) {
  if (m_bus == nullptr || g_dbus_connection_is_closed(m_bus)) {
    if (shown) shown(0);
    return;
  }
  // The body may be read as markup by the desktop: the page's text is escaped so that it
  // shows as written.
  GCharPtr body(g_markup_escape_text(notification.body.c_str(), -1));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // "default" is the click on the notification itself.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!notification.app_id.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(notification.app_id.c_str()));
  }
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  GVariant* parameters = g_variant_new(
      "(susssasa{sv}i)", notification.app_name.c_str(), notification.replaces,
      notification.icon.c_str(), notification.title.c_str(), body.get(), &actions, &hints, -1);
  GDBusMessage* message = g_dbus_message_new_method_call(kName, kPath, kInterface, "Notify");
  g_dbus_message_set_body(message, parameters);
  // Marked as the program's own, so that the relay of the engine's notifications
  // (worker_notifications_impl.h) lets it pass.
  g_object_set_data(G_OBJECT(message), kOwnNotifyKey, GINT_TO_POINTER(1));
  auto* call = new Call{this, std::move(shown)};
  m_calls.insert(call);
  g_dbus_connection_send_message_with_reply(m_bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, nullptr, on_notify_done, call);
  g_object_unref(message);
}

// Sent without a callback, so a failure goes unnoticed. Id 0 is what show() reports for a failure
// and names no notification.
void FreedesktopNotifier::withdraw(uint32_t id) {
  if (m_bus == nullptr || id == 0 || g_dbus_connection_is_closed(m_bus)) {
    return;
  }
  g_dbus_connection_call(m_bus, kName, kPath, kInterface, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         nullptr, nullptr, nullptr);
}

void FreedesktopNotifier::on_notify_done(GObject* source, GAsyncResult* result,
                                         gpointer data) noexcept {
  guarded([&] {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* raw_error = nullptr;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
        G_DBUS_CONNECTION(source), result, &raw_error);
    uint32_t id = 0;
    if (reply != nullptr && !g_dbus_message_to_gerror(reply, &raw_error)) {
      GVariant* body = g_dbus_message_get_body(reply);
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
        g_variant_get(body, "(u)", &id);
      }
    }
    GErrorPtr error(raw_error);
    if (reply != nullptr) g_object_unref(reply);
    if (call->notifier == nullptr) {
      return;
    }
    call->notifier->m_calls.erase(call.get());
    if (call->shown) {
      call->shown(id);
    }
  });
}

void FreedesktopNotifier::on_signal(GDBusConnection*, const gchar* sender, const gchar*,
                                    const gchar*, const gchar* signal, GVariant* parameters,
                                    gpointer self) noexcept {
  guarded([&] {
    auto* notifier = static_cast<FreedesktopNotifier*>(self);
    // The subscription names the server already; a signal already queued when the
    // server changed still carries the old sender.
    if (notifier->m_server.empty() || g_strcmp0(sender, notifier->m_server.c_str()) != 0) {
      return;
    }
    uint32_t id = 0;
    if (g_strcmp0(signal, "ActivationToken") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* token = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &token);
      // One pending token per notification: a desktop that never follows with a click
      // cannot make the map grow past the notifications it was sent.
      if (notifier->m_tokens.size() < 64 || notifier->m_tokens.count(id) != 0) {
        notifier->m_tokens[id] = token;
      }
    } else if (g_strcmp0(signal, "ActionInvoked") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      std::string token;
      if (auto it = notifier->m_tokens.find(id); it != notifier->m_tokens.end()) {
        token = std::move(it->second);
        notifier->m_tokens.erase(it);
      }
      if (g_strcmp0(action, "default") == 0 && notifier->m_activated) {
        notifier->m_activated(id, token);
      }
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      uint32_t reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      notifier->m_tokens.erase(id);
      if (notifier->m_closed) {
        notifier->m_closed(id);
      }
    }
  });
}

// Created on first use and owned by the runtime. The connection is read only then: if it is null
// at that moment, this notifier stays without a bus, but the result is still non-null.
Notifier* RuntimeImpl::notifier() {
  note_thread_use();
  if (!m_notifier) {
    m_notifier = std::make_unique<FreedesktopNotifier>(
        g_application_get_dbus_connection(G_APPLICATION(m_app)));
  }
  return m_notifier.get();
}

}  // namespace quenlo::platform::gtk
