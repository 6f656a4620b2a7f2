// A main-frame page that could not be loaded: the program's own page in its place (from
// NavigationHandlers::on_load_failed), tried again after the delay the program gives and
// at once when the system's network comes back, until the page loads. The failed page's
// address stays the view's: the retry, a reload and the page's own location.reload() all
// ask for that page again, so the page the user was on is the one that comes back. A
// secure connection that fails its checks is never tried again by itself and never shown
// as if it had not failed. Private to platform/gtk/.
//
// Threads: main thread only.
// Ownership: owned by the web view it watches (WebViewImpl), which it must not outlive;
// holds the network monitor's default instance for its life.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/gtk/compat.h"
#include "platform/webview.h"

namespace quenlo::platform::gtk {

class LoadFailures {
 public:
  using Handler = std::function<std::optional<FailurePage>(const LoadFailure& failure)>;

  LoadFailures(WebKitWebView* view, Handler handler);
  ~LoadFailures();
  LoadFailures(const LoadFailures&) = delete;
  LoadFailures& operator=(const LoadFailures&) = delete;

  // From the view's "load-failed": true when the program's page is shown for it.
  bool failed(const char* uri, const GError* error);
  // The main frame's page came back with `status` (502, 503, 504), and the view refused the
  // response: the program's page is shown for it as soon as the refusal has run its course.
  void server_error(const std::string& url, int status);

 private:
  void show(LoadFailure failure);
  void retry();
  void stop_timer();

  static gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                                gpointer self) noexcept;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept;
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) noexcept;
  static gboolean on_timer(gpointer self) noexcept;
  static gboolean on_server_error_idle(gpointer self) noexcept;

  WebKitWebView* m_view;
  Handler m_handler;
  GNetworkMonitor* m_monitor = nullptr;
  gulong m_monitor_handler = 0;
  // Failures in a row since a page last loaded.
  int m_failures = 0;
  // The program's page is on its way into the view, or is what the view shows.
  bool m_loading_page = false;
  bool m_showing_page = false;
  // The page shown asks to be tried again by itself.
  bool m_retries = false;
  guint m_timer = 0;
  // A server error waiting for its refusal to end.
  std::optional<LoadFailure> m_server_error;
  guint m_server_error_idle = 0;
};

}  // namespace quenlo::platform::gtk
