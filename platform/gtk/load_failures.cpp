/*
 * Puts the program's own page into the web view when a load fails, and reloads the failed address
 * after a delay or when the network returns. Network errors, TLS errors and server errors all end
 * in show(), which asks the handler for a page and may start a timer. The load-changed handler
 * then tells that page's load from a real one through m_loading_page and m_showing_page. A real
 * page that commits resets the failure count.
 */
#include "platform/gtk/load_failures.h"

#include <utility>

#include "platform/gtk/glib_util.h"

namespace quenlo::platform::gtk {

LoadFailures::LoadFailures(WebKitWebView* view, Handler handler)
    : m_view(view), m_handler(std::move(handler)) {
  g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
  m_monitor = G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()));
  // The id is kept because the default monitor is shared and can outlive this object; the
  // destructor disconnects exactly this handler.
  m_monitor_handler =
      g_signal_connect(m_monitor, "network-changed", G_CALLBACK(on_network_changed), this);
}

LoadFailures::~LoadFailures() {
  // Both the timer and the idle carry `this`, so they must be gone before the object is.
  stop_timer();
  if (m_server_error_idle != 0) g_source_remove(m_server_error_idle);
  g_signal_handler_disconnect(m_monitor, m_monitor_handler);
  g_object_unref(m_monitor);
  g_signal_handlers_disconnect_by_data(m_view, this);
}

bool LoadFailures::failed(const char* uri, const GError* error) {
  // Returning false leaves the failure to the engine's default handling.
  if (!m_handler || error == nullptr) {
    return false;
  }
  // Loads that were stopped rather than failed: the user or the page went elsewhere, or
  // the response became a download or was refused on purpose (a server error included).
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
      error->domain == WEBKIT_DOWNLOAD_ERROR) {
    return false;
  }
  LoadFailure failure;
  failure.url = uri != nullptr ? uri : "";
  failure.kind =
      error->domain == G_TLS_ERROR ? LoadFailureKind::Untrusted : LoadFailureKind::Unreachable;
  show(std::move(failure));
  return true;
}

void LoadFailures::server_error(const std::string& url, int status) {
  if (!m_handler) {
    return;
  }
  LoadFailure failure;
  failure.url = url;
  failure.kind = LoadFailureKind::ServerError;
  failure.status = status;
  m_server_error = std::move(failure);
  // One idle serves several errors: if two arrive before it runs, the later one replaces the
  // earlier and a single page is shown. Waiting for the main loop lets the refusal finish first.
  if (m_server_error_idle == 0) {
    m_server_error_idle = g_idle_add(on_server_error_idle, this);
  }
}

void LoadFailures::show(LoadFailure failure) {
  // A new failure replaces the pending retry, so at most one timer is waiting.
  stop_timer();
  // Counts from 1 and goes on across retries, since the program's own page does not reset it:
  // three failures in a row give attempts 1, 2 and 3.
  failure.attempt = ++m_failures;
  std::optional<FailurePage> page = m_handler(failure);
  if (!page) {
    return;
  }
  m_retries = page->retry_after.has_value();
  // Set before the load begins, so that on_load_changed() recognizes its events as those of the
  // program's page and keeps the timer and the count.
  m_loading_page = true;
  // The page takes the failed page's place and address (a later reload asks for that
  // page, not for this one).
  webkit_web_view_load_alternate_html(m_view, page->html.c_str(), failure.url.c_str(), nullptr);
  if (page->retry_after) {
    const auto ms = page->retry_after->count();
    // A negative delay becomes 0, because the cast to unsigned would turn -1 into a wait of about
    // 49 days.
    m_timer = g_timeout_add(static_cast<guint>(ms < 0 ? 0 : ms), on_timer, this);
  }
}

void LoadFailures::retry() {
  // When the network comes back before the delay is over, this drops the timer that would
  // otherwise reload a second time.
  stop_timer();
  if (m_showing_page || m_loading_page) {
    webkit_web_view_reload(m_view);
  }
}

void LoadFailures::stop_timer() {
  if (m_timer != 0) {
    g_source_remove(m_timer);
    m_timer = 0;
  }
}

gboolean LoadFailures::on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                     GTlsCertificateFlags, gpointer self) noexcept {
  // If the body throws, FALSE hands the error to the engine's default handling.
  return guarded(FALSE, [&]() -> gboolean {
    auto* failures = static_cast<LoadFailures*>(self);
    if (!failures->m_handler) {
      return FALSE;
    }
    LoadFailure failure;
    failure.url = uri != nullptr ? uri : "";
    failure.kind = LoadFailureKind::Untrusted;
    failures->show(std::move(failure));
    // Handled: the engine neither shows its page nor goes on with the connection.
    return TRUE;
  });
}

void LoadFailures::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
  guarded([&] {
    auto* failures = static_cast<LoadFailures*>(self);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        // Any load but the program's own page (a retry, the user's own navigation)
        // replaces the waiting retry.
        if (!failures->m_loading_page) {
          failures->stop_timer();
        }
        break;
      case WEBKIT_LOAD_COMMITTED:
        if (failures->m_loading_page) {
          failures->m_loading_page = false;
          failures->m_showing_page = true;
        } else {
          // A real page answered: the outage is over.
          failures->m_showing_page = false;
          failures->m_retries = false;
          failures->m_failures = 0;
        }
        break;
      default:
        break;
    }
  });
}

void LoadFailures::on_network_changed(GNetworkMonitor*, gboolean available,
                                      gpointer self) noexcept {
  guarded([&] {
    auto* failures = static_cast<LoadFailures*>(self);
    // Needs the program's page committed and a retry delay given by the handler; a page without
    // one waits for the user.
    if (available && failures->m_showing_page && failures->m_retries) {
      failures->retry();
    }
  });
}

gboolean LoadFailures::on_timer(gpointer self) noexcept {
  guarded([&] {
    auto* failures = static_cast<LoadFailures*>(self);
    // This source ends through its return value, so its id is forgotten first and the stop_timer()
    // in retry() leaves it alone.
    failures->m_timer = 0;
    failures->retry();
  });
  return G_SOURCE_REMOVE;
}

gboolean LoadFailures::on_server_error_idle(gpointer self) noexcept {
  guarded([&] {
    auto* failures = static_cast<LoadFailures*>(self);
    // Cleared before show() runs, so a server error reported from then on can schedule a new idle.
    failures->m_server_error_idle = 0;
    if (auto failure = std::exchange(failures->m_server_error, std::nullopt)) {
      failures->show(std::move(*failure));
    }
  });
  return G_SOURCE_REMOVE;
}

}  // namespace quenlo::platform::gtk
