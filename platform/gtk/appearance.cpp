// The desktop's colour scheme through the settings portal
// (https://flatpak.github.io/xdg-desktop-portal/docs/doc-org.freedesktop.portal.Settings.html).
#include "platform/gtk/appearance.h"

#include "platform/gtk/glib_util.h"

namespace quenlo::platform::gtk::appearance {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";
// A portal slower than this at start-up is not waited for; a later change still counts.
constexpr int kCallTimeoutMs = 3000;

// Both callbacks get this object as a raw pointer, so it has to outlive the pending call and the
// subscription; nothing here frees it.
struct Watch {
  GDBusConnection* bus = nullptr;
  // The user's own GTK setting, given back when the desktop stops preferring dark.
  gboolean own_prefer_dark = FALSE;
  // Starts true and is cleared at most once, which limits the start-up read to two calls.
  bool read_with_read_one = true;
};

// With own_prefer_dark FALSE, scheme 1 sets TRUE and a later 0 or 2 sets FALSE again; with
// own_prefer_dark TRUE, the setting stays TRUE throughout.
void apply(Watch& watch, ColorScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) {
    return;
  }
  const gboolean dark = scheme == ColorScheme::PreferDark ? TRUE : watch.own_prefer_dark;
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  // Setting a property can notify its watchers even when the value is the same, so an unchanged
  // value is not written.
  if (current != dark) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  }
}

void read_scheme(Watch* watch);

void on_read(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  guarded([&] {
    auto* watch = static_cast<Watch*>(data);
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    GErrorPtr error(raw_error);
    // Any other failure, such as a timeout or an absent portal, leaves the GTK setting as it is.
    if (reply == nullptr) {
      // Portals before version 2 have Read only.
      if (watch->read_with_read_one && error &&
          g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        // Cleared before the retry, because read_scheme picks the method name from it.
        watch->read_with_read_one = false;
        read_scheme(watch);
      }
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (auto scheme = parse_color_scheme(value)) {
      apply(*watch, *scheme);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
  });
}

// The call returns at once and on_read gets the outcome from the main loop. A reply of another
// type than (v) arrives there as an error, so on_read unpacks without checking.
void read_scheme(Watch* watch) {
  g_dbus_connection_call(watch->bus, kPortal, kPath, kSettings,
                         watch->read_with_read_one ? "ReadOne" : "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_read, watch);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) noexcept {
  guarded([&] {
    // g_variant_get needs a matching type, and the subscription does not check the signal's
    // arguments.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
      return;
    }
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The two strings point into parameters and are not freed; value is a new reference and is.
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // The signal is sent for every setting, so other namespaces and keys are dropped here.
    if (g_strcmp0(name_space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
      if (auto scheme = parse_color_scheme(value)) {
        apply(*static_cast<Watch*>(data), *scheme);
      }
    }
    g_variant_unref(value);
  });
}

}  // namespace

std::optional<ColorScheme> parse_color_scheme(GVariant* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // At most two wrappings: Read's reply nests the value once more than ReadOne's.
  GVariant* current = g_variant_ref(value);
  // on_read has already taken off one variant: ReadOne's value arrives as a plain uint32 and skips
  // the loop, Read's is still wrapped and takes one pass.
  for (int depth = 0; depth < 2 && g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(current);
    g_variant_unref(current);
    current = inner;
  }
  std::optional<ColorScheme> scheme;
  if (g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) {
    const uint32_t raw = g_variant_get_uint32(current);
    // 0 to 2 pass; 3 gives nothing, so the cast cannot produce an unnamed scheme.
    if (raw <= static_cast<uint32_t>(ColorScheme::PreferLight)) {
      scheme = static_cast<ColorScheme>(raw);
    }
  }
  g_variant_unref(current);
  return scheme;
}

void follow_desktop(GDBusConnection* bus) {
  if (bus == nullptr) {
    return;
  }
  // One watch for the whole run.
  auto* watch = new Watch;
  watch->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // Must come before the first apply, or a TRUE set here would be taken for the user's own.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &watch->own_prefer_dark, nullptr);
  }
  // Any sender: a bus name cannot be matched before its owner is known.
  g_dbus_connection_signal_subscribe(bus, nullptr, kSettings, "SettingChanged", kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, watch, nullptr);
  // Read after subscribing, so that a change in between is not missed.
  read_scheme(watch);
}

}  // namespace quenlo::platform::gtk::appearance
