// The tray item and the launcher count of platform/tray.h on the session bus: a
// StatusNotifierItem with a com.canonical.dbusmenu menu, and the
// com.canonical.Unity.LauncherEntry count that docks and task bars show. Private to
// platform/gtk/.
//
// Threads: main thread only; method calls, replies and name changes arrive through the
// main loop.
// Ownership: each holds a reference to the bus connection and unregisters its objects
// and watches when destroyed; replies that arrive later find nothing to act on.
#pragma once

#include <functional>
#include <string>

#include "platform/gtk/compat.h"
#include "platform/tray.h"

namespace quenlo::platform::gtk {

class StatusNotifierTray final : public Tray {
 public:
  // `bus` may be null (no session bus): then nothing is ever shown.
  explicit StatusNotifierTray(GDBusConnection* bus);
  ~StatusNotifierTray() override;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  void show(const TrayItem& item) override;
  void set_handler(std::function<void(TrayCommand, const std::string&)> handler) override;

  // The item's and the menu's method calls and properties (tray.cpp's vtables).
  void item_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* item_property(const gchar* name);
  void menu_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* menu_property(const gchar* name);

 private:
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) noexcept;
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*,
                                  gpointer self) noexcept;
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) noexcept;

  // Exports the objects, claims the item's name and watches for a tray.
  void start();
  // Registers the item with the tray once both the name and a tray are there.
  void register_item();
  void emit_item_signal(const char* signal, GVariant* parameters = nullptr);
  void run(TrayCommand command, const std::string& activation_token = {});
  // The menu item `id` as (ia{sv}av), with children down to `depth` levels (-1: all);
  // null for an id the menu does not have.
  GVariant* menu_layout(int id, int depth, const std::vector<std::string>& names) const;
  GVariant* menu_properties(int id, const std::vector<std::string>& names) const;
  bool menu_has(int id) const;

  GDBusConnection* m_bus = nullptr;
  std::string m_name;
  TrayItem m_item;
  bool m_started = false;
  bool m_name_owned = false;
  bool m_watcher_present = false;
  guint m_item_object = 0;
  guint m_menu_object = 0;
  guint m_name_id = 0;
  guint m_watch_id = 0;
  guint32 m_revision = 1;
  // The activation token the tray gave for the next activation.
  std::string m_activation_token;
  std::function<void(TrayCommand, const std::string&)> m_handler;
};

class UnityLauncherCount final : public LauncherCount {
 public:
  // `desktop_id` names the launcher entry ("com.quenlo.desktop.desktop"); `bus` may be
  // null (no session bus): then nothing is ever shown.
  UnityLauncherCount(GDBusConnection* bus, const std::string& desktop_id);
  ~UnityLauncherCount() override;
  UnityLauncherCount(const UnityLauncherCount&) = delete;
  UnityLauncherCount& operator=(const UnityLauncherCount&) = delete;

  void set_count(int64_t count) override;

  // The Query method: what is shown now.
  GVariant* query() const;

 private:
  GVariant* properties() const;

  GDBusConnection* m_bus = nullptr;
  std::string m_app_uri;
  guint m_object = 0;
  int64_t m_count = 0;
};

}  // namespace quenlo::platform::gtk
