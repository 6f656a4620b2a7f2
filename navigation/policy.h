// The navigation policy: which URLs belong in the window (`is_ours`), and the web view's
// navigation, new-window and download handlers that apply it. Pages of the service
// stay in the window; web, mail and telephone links anywhere else go to the system's
// default application; no second window is ever opened.
//
// Threads: is_ours on any thread. The handlers run on the main thread, inside the web
// view's callbacks; they block while the system launcher takes a URL over.
// Ownership: the handlers own copies of everything in PolicyContext (including the
// application handle captured by handlers_for_app) for the life of the web view.
#pragma once

#include <quenlo/build_config.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "navigation/downloads.h"
#include "platform/launcher.h"
#include "platform/webview.h"
#include "service/origin.h"
#include "service/service.h"
#include "support/url.h"

namespace quenlo::navigation {

// True when `url` belongs in the window. For "http" and "https" that is when the URL's
// host is the service's (ServiceOrigin::is_service_host: port, path, query and user name
// aside; a subdomain is another host). Mail and telephone URLs never belong, whatever
// they mention. Every other scheme (about, data, blob, file, ...) belongs.
bool is_ours(const url::Url& url, const service::ServiceOrigin& service);

// What the handlers act through.
struct PolicyContext {
  // Whose pages stay in the window (is_ours).
  service::ServiceOrigin service;
  // Hands a URL to the system. Its outcome is not looked at: a launcher that fails
  // leaves the click without visible effect.
  std::function<void(const std::string& url)> open_external;
  // Loads a URL into the window "main" (the load is judged again by on_navigation).
  std::function<void(const std::string& url)> load_in_main;
  // Claims the file a download is written to.
  std::function<tl::expected<std::filesystem::path, DownloadError>(std::string_view suggested_name)>
      reserve_download;
  // The name of the default application registered for a URL scheme, if any.
  std::function<std::optional<std::string>(std::string_view scheme)> default_handler_name;
  // Asks the user `question` about `url` in a native dialog with the buttons "Open"
  // and "Cancel"; `answer` gets true for "Open", later, on the main thread.
  std::function<void(const std::string& question, const std::string& url,
                     std::function<void(bool open)> answer)>
      ask;
  // The product's name, as the page shown for a service outage names it.
  std::string product_name;
  // The program's own link scheme (navigation/app_link.h); empty for none. A page that
  // navigates to such a link gets the service page it names in the window at once; the
  // link itself is never handed to the system, which would give it back to this program.
  std::string link_scheme;
};

// The question asked before a link goes to another application: "Open this link with "
// + the application's name + "?".
std::string open_with_question(std::string_view application_name);

// The handlers of the web view. Strings the URL parser rejects are allowed as
// navigations (the web view itself is the judge of what it can load), denied as new
// windows, and cancelled as downloads. A link to another application (a scheme no web
// view shows, such as zoommtg:) leaves the page as it was; when a default application
// is registered for its scheme the user is asked once whether to open the link with
// it, and "Open" hands the URL to the system; with none registered nothing happens.
// While one such question waits for its answer, further links of this kind are
// dropped: a page cannot pile questions up. A page of the service that cannot be loaded
// gets the program's outage page (navigation/outage.h); any other keeps the engine's.
//
// A new window is never a way into the window: the main window loads, from a new-window
// request, only an http or https page of the service; a request for any other scheme
// (data:, blob:, file:, about:blank, javascript:, another application's) opens nothing.
// The main frame never shows a file: page, whoever asks for it (a file dropped on the
// view included); frames keep the engine's own rules.
//
// Hand-overs to the default application follow the user, the way a browser's pop-up
// blocker does. A user action (a press of a mouse button or a key the window system
// delivered to the view) allows one hand-over; the next needs the next action, and an
// action no longer counts once the main frame has moved to another page.
// - A new-window request is handed over only with the engine's word that it came from a
//   user gesture and an unspent user action; every other is dropped.
// - A navigation to another host (a link, a redirect, a frame of another host) is
//   handed over with the engine's gesture and an unspent user action, or else once per
//   page load: a page that makes frames of other hosts over and over sends the first of
//   them, and no more.
// The navigation itself is cancelled either way.
platform::NavigationHandlers make_handlers(PolicyContext context);

// The program's own context: the service's origin, the system launcher, the
// window "main" of `app`, and the user's download folder as it is at each download.
// Defined inline so that this library does not link the application's own code.
inline platform::NavigationHandlers handlers_for_app(service::AppHandle app,
                                                     const service::ServiceOrigin& service) {
  PolicyContext context;
  context.service = service;
  context.open_external = [](const std::string& url) { (void)platform::open_external(url); };
  context.load_in_main = [app](const std::string& url) { app.navigate_window("main", url); };
  context.reserve_download = [](std::string_view suggested) {
    return reserve_download(download_folder(), suggested);
  };
  context.default_handler_name = [app](std::string_view scheme) {
    return app.runtime().default_handler_name(scheme);
  };
  context.product_name = app.context().package_info.name;
  context.link_scheme = build::kLinkScheme;
  context.ask = [app](const std::string& question, const std::string& url,
                      std::function<void(bool)> answer) {
    platform::AlertRequest request;
    request.title = question;
    request.message = url;
    request.default_label = "Open";
    request.alternate_label = "Cancel";
    app.runtime().show_alert(std::move(request),
                             [answer = std::move(answer)](platform::AlertResponse response) {
                               answer(response == platform::AlertResponse::Default);
                             });
  };
  return make_handlers(std::move(context));
}

}  // namespace quenlo::navigation
