// The notifier on a real session bus (a private dbus-daemon): the clicks, closes and
// activation tokens it passes on are the notification server's, never another
// connection's, whether that one broadcasts them or sends them to the program alone, and
// the server may change while the program runs.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/notifier_impl.h"

namespace quenlo::platform::gtk {
namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// The id of the notification the attacks aim at; the ids from kBarriers on are closes the
// server sends to show that everything sent before them has been handled.
constexpr uint32_t kId = 7;
constexpr uint32_t kBarriers = 1000;

// A private bus daemon (GLib's GTestDBus runs the system's dbus-daemon), and connections
// to it, each a peer of its own on the bus.
class PrivateBus {
 public:
  PrivateBus() : m_bus(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(m_bus); }
  ~PrivateBus() {
    for (GDBusConnection* c : m_connections) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_test_dbus_down(m_bus);
    g_object_unref(m_bus);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  GDBusConnection* connect() {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(m_bus),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GErrorPtr owned(error);
    EXPECT_NE(c, nullptr) << (error ? error->message : "");
    if (c != nullptr) m_connections.push_back(c);
    return c;
  }

 private:
  GTestDBus* m_bus;
  std::vector<GDBusConnection*> m_connections;
};

// A call to the bus daemon itself, waited for: once it is answered, the daemon has routed
// everything the connection sent before it.
void call_bus(GDBusConnection* c, const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  GErrorPtr owned(error);
  ASSERT_NE(reply, nullptr) << method << ": " << error->message;
  g_variant_unref(reply);
}

void own_name(GDBusConnection* c) { call_bus(c, "RequestName", g_variant_new("(su)", kName, 0u)); }

// Emits one of the service's signals from `from`, to everyone or (`to` set) to one
// connection only, and waits until the daemon has routed it.
void emit(GDBusConnection* from, const char* signal, GVariant* parameters,
          const char* to = nullptr) {
  GError* error = nullptr;
  g_dbus_connection_emit_signal(from, to, kPath, kInterface, signal, parameters, &error);
  GErrorPtr owned(error);
  ASSERT_EQ(error, nullptr) << error->message;
  call_bus(from, "GetId", nullptr);
}

class NotifierOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server = m_bus.connect();
    m_attacker = m_bus.connect();
    m_program = m_bus.connect();
    ASSERT_TRUE(m_server && m_attacker && m_program);
    own_name(m_server);
    m_notifier = std::make_unique<FreedesktopNotifier>(m_program);
    m_notifier->set_handlers(
        [this](uint32_t id, const std::string& token) {
          m_events.push_back("click " + std::to_string(id) + " token=" + token);
        },
        [this](uint32_t id) {
          if (id >= kBarriers) {
            m_barriers_seen.insert(id);
          } else {
            m_events.push_back("close " + std::to_string(id));
          }
        });
    ASSERT_NO_FATAL_FAILURE(wait_until_listening(m_server));
    m_events.clear();
  }

  // Runs the program's main loop until `done` holds; a test failure after 20 s (a bound
  // for a loaded machine, never reached by a passing test).
  template <class F>
  bool run_until(F done) {
    bool expired = false;
    const guint timeout = g_timeout_add_seconds(
        20,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timeout);
    return !expired;
  }

  // A barrier's close from the server `from`, once the notifier has handled it: what
  // reached the daemon before it has been handled too.
  void barrier(GDBusConnection* from) {
    const uint32_t id = m_next_barrier++;
    ASSERT_NO_FATAL_FAILURE(emit(from, "NotificationClosed", g_variant_new("(uu)", id, 1u)));
    ASSERT_TRUE(run_until([&] { return m_barriers_seen.count(id) != 0; }))
        << "the server's close never arrived";
  }

  // Until the notifier takes signals from `server`: a barrier, sent again until one
  // arrives (the notifier learns the name's owner from the bus on its own time).
  void wait_until_listening(GDBusConnection* server) {
    const uint32_t first = m_next_barrier;
    // 20 ms a round: 20 s at most, a bound for a loaded machine.
    for (int round = 0; round < 1000; ++round) {
      ASSERT_NO_FATAL_FAILURE(
          emit(server, "NotificationClosed", g_variant_new("(uu)", m_next_barrier++, 1u)));
      // What the daemon has delivered by now, or one short wait for it.
      GSource* tick = g_timeout_source_new(20);
      g_source_set_callback(
          tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, nullptr);
      g_main_context_iteration(nullptr, TRUE);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_source_destroy(tick);
      g_source_unref(tick);
      if (m_barriers_seen.lower_bound(first) != m_barriers_seen.end()) return;
    }
    FAIL() << "the notifier never took the server's signals";
  }

  PrivateBus m_bus;
  GDBusConnection* m_server = nullptr;
  GDBusConnection* m_attacker = nullptr;
  GDBusConnection* m_program = nullptr;
  std::unique_ptr<FreedesktopNotifier> m_notifier;
  std::vector<std::string> m_events;  // clicks and closes the page would get
  std::set<uint32_t> m_barriers_seen;
  uint32_t m_next_barrier = kBarriers;
};

// Another peer on the bus sends the server's signals for a notification the program
// showed: to everyone, or to the program alone (a message with a destination reaches it
// whatever it subscribed to). None of them is a click or a close, and a token it sends
// does not ride on the server's next click.
TEST_F(NotifierOnABus, OnlyTheServersSignalsCount) {
  struct Case {
    const char* name;
    const char* signal;
    bool to_the_program_alone;
    bool server_clicks_after;  // the server then sends its own click, without a token
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"a click to everyone", "ActionInvoked", false, false, {}},
      {"a click to the program alone", "ActionInvoked", true, false, {}},
      {"a close to everyone", "NotificationClosed", false, false, {}},
      {"a close to the program alone", "NotificationClosed", true, false, {}},
      {"a token to everyone before the server's click",
       "ActivationToken",
       false,
       true,
       {"click 7 token="}},
      {"a token to the program alone before the server's click",
       "ActivationToken",
       true,
       true,
       {"click 7 token="}},
  };
  const char* program = g_dbus_connection_get_unique_name(m_program);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_events.clear();
    GVariant* parameters =
        std::string(c.signal) == "NotificationClosed" ? g_variant_new("(uu)", kId, 2u)
        : std::string(c.signal) == "ActivationToken"  ? g_variant_new("(us)", kId, "attacker-token")
                                                      : g_variant_new("(us)", kId, "default");
    ASSERT_NO_FATAL_FAILURE(
        emit(m_attacker, c.signal, parameters, c.to_the_program_alone ? program : nullptr));
    if (c.server_clicks_after) {
      ASSERT_NO_FATAL_FAILURE(
          emit(m_server, "ActionInvoked", g_variant_new("(us)", kId, "default")));
    }
    ASSERT_NO_FATAL_FAILURE(barrier(m_server));
    EXPECT_EQ(m_events, c.events);
  }
}

// The server's own signals do reach the page: a click with the token it sent just before
// it, a click without one, and a close; to everyone or to the program alone.
TEST_F(NotifierOnABus, TheServersSignalsCount) {
  const char* program = g_dbus_connection_get_unique_name(m_program);
  ASSERT_NO_FATAL_FAILURE(emit(m_server, "ActivationToken", g_variant_new("(us)", kId, "t1")));
  ASSERT_NO_FATAL_FAILURE(emit(m_server, "ActionInvoked", g_variant_new("(us)", kId, "default")));
  ASSERT_NO_FATAL_FAILURE(
      emit(m_server, "ActionInvoked", g_variant_new("(us)", kId + 1, "default"), program));
  ASSERT_NO_FATAL_FAILURE(emit(m_server, "NotificationClosed", g_variant_new("(uu)", kId, 2u)));
  ASSERT_NO_FATAL_FAILURE(barrier(m_server));
  const std::vector<std::string> expected = {"click 7 token=t1", "click 8 token=", "close 7"};
  EXPECT_EQ(m_events, expected);
}

// A server that restarts is another connection: once the name has a new owner, the old
// connection's signals are refused and the new one's count; while nobody owns the name,
// nobody's count.
TEST_F(NotifierOnABus, TheServerIsWhoeverOwnsTheNameNow) {
  call_bus(m_server, "ReleaseName", g_variant_new("(s)", kName));
  GDBusConnection* next = m_bus.connect();
  ASSERT_NE(next, nullptr);
  own_name(next);
  ASSERT_NO_FATAL_FAILURE(wait_until_listening(next));
  ASSERT_NO_FATAL_FAILURE(emit(m_server, "ActionInvoked", g_variant_new("(us)", kId, "default")));
  ASSERT_NO_FATAL_FAILURE(emit(next, "ActionInvoked", g_variant_new("(us)", kId + 1, "default")));
  ASSERT_NO_FATAL_FAILURE(barrier(next));
  EXPECT_EQ(m_events, std::vector<std::string>{"click 8 token="});

  // Nobody owns the name: the last owner's signals count no more. The name's return
  // (to the first connection) shows when the notifier has seen it go.
  m_events.clear();
  call_bus(next, "ReleaseName", g_variant_new("(s)", kName));
  ASSERT_NO_FATAL_FAILURE(emit(next, "ActionInvoked", g_variant_new("(us)", kId, "default")));
  own_name(m_server);
  ASSERT_NO_FATAL_FAILURE(wait_until_listening(m_server));
  ASSERT_NO_FATAL_FAILURE(emit(next, "NotificationClosed", g_variant_new("(uu)", kId, 2u)));
  ASSERT_NO_FATAL_FAILURE(barrier(m_server));
  EXPECT_TRUE(m_events.empty()) << m_events.front();
}

}  // namespace
}  // namespace quenlo::platform::gtk
