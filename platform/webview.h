// The web view seam: what the program asks of the system web view, and the
// callbacks through which the web view asks the program.
//
// Threads: every method of WebView is called on the main thread. Every callback in
// WebViewConfig is called on the main thread. SchemeResponder::respond may be called
// from any thread; the backend carries the answer to the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/page_features.h"
#include "platform/types.h"

namespace quenlo::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a request body could not be read.
enum class BodyError {
  TooLarge,    // longer than the limit the reader was given
  Unreadable,  // the web view could not produce it
};

// Reads a request's body, at most `limit` bytes of it: the bytes (empty when the request
// has no body), or why not. Reading stops as soon as the body proves longer than `limit`,
// so a huge body costs no more than `limit` bytes of memory and copying. Main thread.
using BodyReader = std::function<tl::expected<std::string, BodyError>(size_t limit)>;

// A reader of bytes already in memory (for requests made by the program itself and tests).
inline BodyReader body_from(std::string bytes) {
  return [bytes = std::move(bytes)](size_t limit) -> tl::expected<std::string, BodyError> {
    if (bytes.size() > limit) return tl::unexpected(BodyError::TooLarge);
    return bytes;
  };
}

// One request the page made on a custom URL scheme. The headers come first and cost
// nothing more to look at; the body is read only when the handler asks for it, so a
// handler can refuse a request on its headers alone. The web view keeps the body until
// the request is answered.
struct SchemeRequest {
  std::string method;  // "GET", "POST", "OPTIONS", ...
  std::string uri;     // the whole request URI, as the web view reports it
  std::string path;    // the URI's path, still percent-encoded
  Headers headers;     // as sent, names in the case the web view reports
  BodyReader read_body = body_from({});
  std::string webview_label;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

// Answers one scheme request. The first call to respond() wins; later calls are
// ignored. Dropping the responder without answering leaves the page's request pending,
// and its body held in the web view, until the web view goes away: answer every request.
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
};

using SchemeHandler =
    std::function<void(const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder)>;

// Why a page of the main frame could not be shown.
enum class LoadFailureKind {
  Unreachable,  // no network, a name that does not resolve, a refused or broken connection
  ServerError,  // the server, or a proxy before it, answered 502, 503 or 504
  Untrusted,    // the secure connection failed its checks (the certificate, the handshake)
};

struct LoadFailure {
  std::string url;  // the page that failed
  LoadFailureKind kind = LoadFailureKind::Unreachable;
  int status = 0;   // ServerError: the HTTP status
  int attempt = 1;  // failures in a row since a page last loaded, this one included
};

// What the web view shows in place of a page that failed. The page keeps the failed page's
// address: a reload, the page's own location.reload() included, asks for that page again.
struct FailurePage {
  std::string html;
  // When the web view tries the page again by itself, and also at once whenever the
  // system's network comes back; nothing: only when the user asks.
  std::optional<std::chrono::milliseconds> retry_after;
};

// Handlers of the navigation policy. URLs are the absolute strings the web view reports.
struct NavigationHandlers {
  // Every navigation the web view is about to perform, in any frame, redirects included.
  // Answer true to let it proceed. `user_gesture` as for on_new_window.
  std::function<bool(std::string_view url, bool user_gesture)> on_navigation;
  // A request for a new window (target=_blank, window.open). The backend never opens one.
  // `user_gesture` is the engine's word that the request came from a click or key the
  // page was handling when it asked; without one the request came from script alone.
  std::function<void(std::string_view url, bool user_gesture)> on_new_window;
  // The user pressed a mouse button or a key in the web view, or touched it: the press
  // the window system delivered to the program, before the page sees it. Pages cannot make these
  // up (events made by script never leave the page), so this is the program's own
  // evidence of a user action.
  std::function<void()> on_user_action;
  // The main frame committed a new page (not a move within the same document).
  std::function<void()> on_page_committed;
  // The main frame's response has arrived for the page at `url`, about to replace the
  // page shown. Answer false to refuse it: the page shown stays as it was. Every main
  // frame page passes here, whoever asked for it (a link, a script, a file dropped on
  // the view, the program's own load).
  std::function<bool(std::string_view url)> on_main_frame_page;
  // A download is starting; answer the destination path, or nothing to cancel it.
  std::function<std::optional<std::string>(std::string_view url, std::string_view suggested_name)>
      on_download_requested;
  // A download ended (succeeded or failed).
  std::function<void(std::string_view url, std::string_view path, bool succeeded)>
      on_download_finished;
  // A navigation that on_navigation let through, to a scheme no web view can show
  // (zoommtg:, slack:, ...): the backend has refused it before it started, so the page
  // stays exactly as it was; this decides what else happens.
  std::function<void(std::string_view url)> on_other_application;
  // A page of the main frame could not be loaded (not a load the user or the page
  // stopped). Answer the page to show instead, or nothing to keep the page that was shown.
  std::function<std::optional<FailurePage>(const LoadFailure& failure)> on_load_failed;
  // For the page's context menu: whether a link stays in the window (the service's own),
  // and handing a link of anywhere else to the user's browser.
  std::function<bool(std::string_view url)> stays_in_window;
  std::function<void(std::string_view url)> open_in_browser;
};

// A certificate the web view accepts for one host in addition to the system's trust
// store (development builds pin their loopback service's certificate this way). TLS
// verification stays on for every other certificate and host.
struct PinnedCertificate {
  std::string host;
  std::string pem;
};

// A script run at document start in the main frame only, in an isolated script world:
// it sees the page's document but none of the page's JavaScript objects, and the page's
// scripts see none of its objects.
struct WorldScript {
  std::string world;  // the world's name; scripts and handlers with one name share a world
  std::string source;
};

// A script message handler: window.webkit.messageHandlers.<name>.postMessage(string).
// With `world` set, the handler exists only in that isolated world, where only the
// program's own world scripts run: no page script, in no frame, can reach it.
struct MessageHandler {
  std::string name;
  std::function<void(std::string message)> on_message;
  std::string world;  // empty: the page's own world, in every frame
};

struct WebViewConfig {
  std::string label = "main";
  std::string url;                         // loaded when the web view is created
  std::vector<std::string> user_scripts;   // injected at document start, main frame only, in order
  std::vector<WorldScript> world_scripts;  // injected after user_scripts, in order
  // Style sheets the engine applies to every page of the main frame as the user's own:
  // they are in no list the page can read or replace (document.styleSheets,
  // document.adoptedStyleSheets), and their !important rules win over the page's.
  std::vector<std::string> user_style_sheets;
  std::string data_directory;   // persistent website data; empty means the backend default
  std::string cache_directory;  // the web cache; empty means "cache" in data_directory
  std::vector<PinnedCertificate> pinned_certificates;
  NavigationHandlers handlers;
  // Custom URL schemes ("ipc") served by the program.
  std::vector<std::pair<std::string, SchemeHandler>> uri_schemes;
  // Script message handlers; messages that are not strings are dropped.
  std::vector<MessageHandler> message_handlers;
  // Notifications, permissions and spell checking; by default everything is denied and
  // spell checking is off.
  PageFeatures page_features;
  // The title of the main frame's page changed; `url` is that page's URL at the moment.
  std::function<void(std::string_view url, std::string_view title)> on_title_changed;
  // The page zoom when the view is made (1: the page's own size; see platform/zoom.h), and
  // who hears of each change the user makes (menu, keys, Control with the wheel).
  double zoom_level = 1.0;
  std::function<void(double level)> on_zoom_changed;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual const std::string& label() const = 0;
  virtual std::string url() const = 0;  // the current page's URL
  virtual Status load_url(std::string_view url) = 0;
  virtual Status evaluate_script(std::string_view script) = 0;  // result ignored
  virtual Status reload() = 0;
  virtual Status go_back() = 0;
  virtual Status go_forward() = 0;
};

}  // namespace quenlo::platform
