// The desktop's proxy settings through GIO's default GProxyResolver. The lookup is the
// asynchronous one, run on a main context of the calling thread's own, so that a timeout
// can give up on a resolver that does not answer (a PAC runner fetching a file from a
// server that never replies) without waiting for it.
#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy_resolver.h"

namespace quenlo::platform {
namespace {

// Shared by the waiting call and the resolver's callback: whichever is last frees it.
struct Lookup {
  std::atomic<int> refs{2};
  bool done = false;
  bool timed_out = false;
  std::vector<std::string> proxies;
  std::string error;
  GCancellable* cancellable = g_cancellable_new();

  void release() {
    if (refs.fetch_sub(1) == 1) {
      g_object_unref(cancellable);
      delete this;
    }
  }
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  auto* lookup = static_cast<Lookup*>(data);
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
  try {
    if (proxies != nullptr) {
      for (gchar** p = proxies; *p != nullptr; ++p) lookup->proxies.emplace_back(*p);
    } else {
      lookup->error = error != nullptr ? error->message : "the proxy resolver gave no answer";
    }
  } catch (...) {
    lookup->error = "the proxy resolver's answer could not be held";
  }
  g_strfreev(proxies);
  if (error != nullptr) g_error_free(error);
  lookup->done = true;
  lookup->release();
}

gboolean on_timeout(gpointer data) noexcept {
  auto* lookup = static_cast<Lookup*>(data);
  lookup->timed_out = true;
  g_cancellable_cancel(lookup->cancellable);
  return G_SOURCE_REMOVE;
}

struct Owned {
  gchar* text = nullptr;
  ~Owned() { g_free(text); }
};

// GNOME keeps one proxy user and password, with the HTTP proxy's settings, and its
// resolver writes them into the answer for http URLs only. A request to an https URL goes
// through the same proxy (by CONNECT) when the https proxy is the same host and port, and
// takes the same credentials then, as the desktop's own clients do.
void add_gnome_credentials(std::vector<std::string>& proxies) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.system.proxy.http", TRUE);
  if (schema == nullptr) return;
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.system.proxy.http");
  Owned host{g_settings_get_string(settings, "host")};
  Owned user{g_settings_get_string(settings, "authentication-user")};
  Owned password{g_settings_get_string(settings, "authentication-password")};
  const bool use = g_settings_get_boolean(settings, "use-authentication");
  const int port = g_settings_get_int(settings, "port");
  g_object_unref(settings);
  if (!use || host.text == nullptr || user.text == nullptr || *user.text == '\0') return;
  Owned escaped_user{g_uri_escape_string(user.text, nullptr, FALSE)};
  Owned escaped_password{g_uri_escape_string(password.text ? password.text : "", nullptr, FALSE)};
  for (auto& proxy : proxies) {
    GUri* uri = g_uri_parse(proxy.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) continue;
    const bool same = g_uri_get_userinfo(uri) == nullptr && g_uri_get_host(uri) != nullptr &&
                      g_ascii_strcasecmp(g_uri_get_host(uri), host.text) == 0 &&
                      g_uri_get_port(uri) == port &&
                      g_ascii_strcasecmp(g_uri_get_scheme(uri), "http") == 0;
    g_uri_unref(uri);
    if (!same) continue;
    const size_t authority = proxy.find("://") + 3;
    proxy.insert(authority, std::string(escaped_user.text) + ":" + escaped_password.text + "@");
  }
}

tl::expected<std::vector<std::string>, std::string> lookup_proxies(
    std::string_view url, std::chrono::milliseconds timeout) {
  // The desktop's settings come over the session bus (dconf, the PAC runner). GIO ends a
  // process whose session bus goes away; a lookup should fail then, not end the caller.
  static const bool kept = [] {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus != nullptr;  // the reference is kept for the life of the process
  }();
  (void)kept;
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // not a new reference
  if (resolver == nullptr) return tl::unexpected(std::string("there is no proxy resolver"));
  const std::string uri(url);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto* lookup = new Lookup;
  g_proxy_resolver_lookup_async(resolver, uri.c_str(), lookup->cancellable, &on_answer, lookup);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, &on_timeout, lookup, nullptr);
  g_source_attach(timer, context);
  while (!lookup->done && !lookup->timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  tl::expected<std::vector<std::string>, std::string> out;
  if (lookup->done && lookup->error.empty()) {
    if (g_strcmp0(G_OBJECT_TYPE_NAME(resolver), "GProxyResolverGnome") == 0)
      add_gnome_credentials(lookup->proxies);
    out = std::move(lookup->proxies);
  } else if (lookup->done && !lookup->timed_out) {
    out = tl::unexpected(std::move(lookup->error));
  } else {
    out = tl::unexpected("the proxy resolver did not answer within " +
                         std::to_string(timeout.count()) + " ms");
  }
  g_main_context_pop_thread_default(context);
  // A callback still owed holds its own reference to the context.
  g_main_context_unref(context);
  lookup->release();
  return out;
}

}  // namespace

http::ProxyLookup system_proxy_lookup(std::chrono::milliseconds timeout) {
  // Without glib-networking GIO has only its stand-in resolver, which answers "direct" to
  // everything: the proxy variables are then read by the HTTP client itself, as they are
  // where the desktop has no settings.
  if (g_strcmp0(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()), "GDummyProxyResolver") == 0)
    return {};
  return [timeout](std::string_view url) { return lookup_proxies(url, timeout); };
}

}  // namespace quenlo::platform
