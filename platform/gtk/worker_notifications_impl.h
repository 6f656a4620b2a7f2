// Notifications that come from no page: the ones a service worker shows
// (registration.showNotification(), also when a page calls it). The engine gives these
// to no web view; it sends them to the desktop's notification service itself, from this
// process, on the session bus connection the program shares with it. The relay takes
// those Notify calls on their way out, before they reach the bus, and hands each one to
// the page features' on_show_notification like a page's notification, so that the
// program's name, icon, desktop entry, budget and tag replacement apply to them too.
// The engine gets the desktop's id for it as the answer to its call; it then hears the
// desktop's clicks and closes for that id itself and passes them to the worker. Private to
// platform/gtk/.
//
// Threads: constructed, used and destroyed on the main thread. The bus filter runs on
// GDBus's own thread and reads only what is fixed while the relay lives.
// Trust: the redirected calls come back to the relay through the bus; a call that any
// other connection makes to the relay's object is refused.
// Ownership: the relay must outlive nothing but itself; notifications it handed out
// answer the engine with 0 (not shown) if dropped unanswered.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/gtk/compat.h"
#include "platform/page_features.h"

namespace quenlo::platform::gtk {

// The object path the engine's calls are redirected to.
inline constexpr char kWorkerRelayPath[] = "/com/quenlo/desktop/WorkerNotifications";

class WorkerNotificationRelay {
 public:
  // Null when `bus` is null or the relay cannot be set up on it.
  static std::unique_ptr<WorkerNotificationRelay> attach(
      GDBusConnection* bus, std::shared_ptr<const PageFeatures> features);
  ~WorkerNotificationRelay();
  WorkerNotificationRelay(const WorkerNotificationRelay&) = delete;
  WorkerNotificationRelay& operator=(const WorkerNotificationRelay&) = delete;

  // The tag a notification replacing desktop id `replaces` takes (its predecessor's, so
  // that the same tag replaces in place), or a new one no page's tag can equal.
  std::string tag_for(uint32_t replaces);
  // The desktop showed a notification with `tag` as `desktop_id`.
  void remember(uint32_t desktop_id, const std::string& tag);

 private:
  WorkerNotificationRelay(GDBusConnection* bus, std::shared_ptr<const PageFeatures> features);
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer self) noexcept;
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self) noexcept;
  void notify(GVariant* parameters, GDBusMethodInvocation* invocation);

  GDBusConnection* m_bus = nullptr;
  std::string m_own_name;  // fixed once connected; read by the filter thread
  std::shared_ptr<const PageFeatures> m_features;
  guint m_filter = 0;
  guint m_object = 0;
  uint64_t m_next = 0;
  // Desktop id to tag of the latest worker notifications, oldest first in m_order.
  std::map<uint32_t, std::string> m_tags;
  std::deque<uint32_t> m_order;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace quenlo::platform::gtk
