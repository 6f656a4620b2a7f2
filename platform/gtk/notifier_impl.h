// The Notifier of platform/notifier.h on the session bus's notification service. Private
// to platform/gtk/.
//
// Threads: main thread only; replies and signals arrive through the main loop.
// Trust: ActionInvoked, NotificationClosed and ActivationToken count only when the
// connection that sent them owns org.freedesktop.Notifications at that moment.
// Ownership: holds a reference to the bus connection; replies that arrive after the
// notifier is gone are dropped.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/gtk/compat.h"
#include "platform/notifier.h"

namespace quenlo::platform::gtk {

// Set (g_object_set_data) on the Notify messages the program sends itself.
inline constexpr char kOwnNotifyKey[] = "quenlo-own-notify";

class FreedesktopNotifier final : public Notifier {
 public:
  // `bus` may be null (no session bus): then nothing is ever shown.
  explicit FreedesktopNotifier(GDBusConnection* bus);
  ~FreedesktopNotifier() override;
  FreedesktopNotifier(const FreedesktopNotifier&) = delete;
  FreedesktopNotifier& operator=(const FreedesktopNotifier&) = delete;

  void show(const DesktopNotification& notification,
            std::function<void(uint32_t id)> shown) override;
  void withdraw(uint32_t id) override;
  void set_handlers(std::function<void(uint32_t id, const std::string& token)> activated,
                    std::function<void(uint32_t id)> closed) override;

 private:
  struct Call;
  static void on_notify_done(GObject* source, GAsyncResult* result, gpointer call) noexcept;
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* signal, GVariant* parameters,
                        gpointer self) noexcept;
  static void on_server_appeared(GDBusConnection*, const gchar* name, const gchar* owner,
                                 gpointer self) noexcept;
  static void on_server_vanished(GDBusConnection*, const gchar* name, gpointer self) noexcept;
  // Takes the service's signals from `server` (a unique bus name) only; null: from nobody.
  void listen_to(const char* server);

  GDBusConnection* m_bus = nullptr;
  guint m_watch = 0;
  // The unique name of the connection that owns the notification service's name; empty
  // while nobody does.
  std::string m_server;
  guint m_action_signal = 0;
  guint m_closed_signal = 0;
  guint m_token_signal = 0;
  std::set<Call*> m_calls;
  // The activation token the desktop sent for a click, until the click itself arrives.
  std::map<uint32_t, std::string> m_tokens;
  std::function<void(uint32_t, const std::string&)> m_activated;
  std::function<void(uint32_t)> m_closed;
};

}  // namespace quenlo::platform::gtk
