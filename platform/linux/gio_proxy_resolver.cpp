// The desktop's proxy settings through GIO's default GProxyResolver. The lookup is the
// asynchronous one, run on a main context of the calling thread's own, so that a timeout
// can give up on a resolver that does not answer (a PAC runner fetching a file from a
// server that never replies) without waiting for it.
#include <gio/gio.h>

#include <atomic>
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

tl::expected<std::vector<std::string>, std::string> lookup_proxies(
    std::string_view url, std::chrono::milliseconds timeout) {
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
  return [timeout](std::string_view url) { return lookup_proxies(url, timeout); };
}

}  // namespace quenlo::platform
