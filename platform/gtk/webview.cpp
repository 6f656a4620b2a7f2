#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/gtk/context_menu.h"
#include "platform/gtk/engine_sandbox.h"
#include "platform/gtk/glib_util.h"
#include "platform/gtk/page_features_impl.h"
#include "platform/gtk/rendering.h"
#include "platform/gtk/runtime_impl.h"
#include "platform/gtk/script_dialogs.h"
#include "platform/gtk/webview_impl.h"
#include "platform/script_world.h"
#include "platform/user_folders.h"
#include "platform/zoom.h"

namespace quenlo::platform::gtk {

namespace {

std::string or_empty(const char* text) { return text != nullptr ? text : ""; }

// Answers one custom-scheme request, once, on the main thread.
class SchemeResponderImpl final : public SchemeResponder {
 public:
  SchemeResponderImpl(RuntimeImpl& runtime, WebKitURISchemeRequest* request)
      : m_runtime(runtime), m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

  ~SchemeResponderImpl() override {
    // The request object is WebKit's and may only be released on the main thread. When
    // the loop has ended the process is going away and the reference does not matter.
    WebKitURISchemeRequest* request = m_request;
    (void)m_runtime.run_on_main([request] { g_object_unref(request); });
  }

  void respond(SchemeResponse response) override {
    if (m_answered.exchange(true)) {
      return;
    }
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(m_request));
    const bool queued = m_runtime.run_on_main([request, response = std::move(response)]() mutable {
      finish(request, response);
      g_object_unref(request);
    });
    (void)queued;
  }

  static void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      // A header line cannot carry a line break; such a header is dropped.
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      // The content type goes into the headers too: with custom headers set, the one
      // given separately is not what fetch() sees.
      if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(answer, value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

 private:
  RuntimeImpl& m_runtime;
  WebKitURISchemeRequest* m_request;
  std::atomic<bool> m_answered{false};
};

// The message handler and the script through which pages report the keys they start
// to handle (see WebViewImpl::set_key_seen).
constexpr char kKeySeenHandler[] = "quenloKeySeen";
constexpr char kKeySeenScript[] = R"js((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var seen = handlers && handlers.quenloKeySeen;
  if (!seen) return;
  var post = seen.postMessage.bind(seen);
  window.addEventListener('keydown', function (event) {
    if (!(event.ctrlKey || event.altKey || event.metaKey)) return;
    try { post(String(event.key).toLowerCase()); } catch (e) {}
  }, true);
})();)js";

// Reports each title of the main frame's page, with the page's URL, to the program.
using TitleHandler = std::function<void(std::string_view url, std::string_view title)>;

void on_title(WebKitWebView* view, GParamSpec*, gpointer handler) noexcept {
  guarded([&] {
    const std::string url = or_empty(webkit_web_view_get_uri(view));
    const std::string title = or_empty(webkit_web_view_get_title(view));
    (*static_cast<TitleHandler*>(handler))(url, title);
  });
}

void watch_title(WebKitWebView* view, const TitleHandler& handler) {
  if (!handler) return;
  auto* data = new TitleHandler(handler);
  g_object_set_data_full(G_OBJECT(view), "quenlo-title-handler", data,
                         [](gpointer owned) noexcept { delete static_cast<TitleHandler*>(owned); });
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), data);
}

// The page's history keys (Alt-Left, Alt-Right) and Control with the wheel act on the
// window only when the page leaves them: the engine counts its own default action (a
// scroll) as the page handling the key or the wheel, so it cannot say. Every frame looks,
// after the last of the page's listeners has run, whether the page cancelled the event;
// if not, it cancels it (no scroll) and asks the window to act. The script and its
// handler live in a world of the program's own: no page script can post to the handler,
// and events a page makes up (not trusted) are ignored.
constexpr const char* kPageLeftWorld = kProgramWorld;
constexpr char kPageLeftHandler[] = "quenloPageLeft";
constexpr char kPageLeftScript[] = R"js((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var left = handlers && handlers.quenloPageLeft;
  if (!left) return;
  var post = left.postMessage.bind(left);
  // Runs after every listener the page has on the way: added to the window while the
  // event is on its way down, it is the last one called on its way back up.
  // A page that stops the event on its way keeps it: then the listener goes when the
  // event is done.
  function whenLeft(event, act) {
    function last(late) {
      if (late !== event) return;
      window.removeEventListener(event.type, last);
      if (late.defaultPrevented) return;
      late.preventDefault();
      act();
    }
    window.addEventListener(event.type, last, { passive: false });
    setTimeout(function () { window.removeEventListener(event.type, last); }, 0);
  }
  window.addEventListener('keydown', function (event) {
    if (!event.isTrusted || !event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    var step = event.key === 'ArrowLeft' ? 'back' : event.key === 'ArrowRight' ? 'forward' : '';
    if (step) whenLeft(event, function () { post(step); });
  }, true);
  // A wheel notch is about a hundred pixels; a touchpad's small steps add up to one.
  var travel = 0;
  window.addEventListener('wheel', function (event) {
    if (!event.isTrusted || !event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
    var dy = event.deltaMode === 0 ? event.deltaY : event.deltaY * 40;
    if (dy === 0) return;
    whenLeft(event, function () {
      if ((travel < 0) !== (dy < 0)) travel = 0;
      travel += dy;
      if (Math.abs(travel) < 50) return;
      post(travel < 0 ? 'zoom-in' : 'zoom-out');
      travel = 0;
    });
  }, { capture: true, passive: false });
})();)js";

// Reads a request body, giving up as soon as it proves longer than `limit`.
tl::expected<std::string, BodyError> read_body(GInputStream* stream, size_t limit) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    gsize read = 0;
    if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &read, nullptr, nullptr)) {
      return tl::unexpected(BodyError::Unreadable);
    }
    if (read > limit - out.size()) {
      return tl::unexpected(BodyError::TooLarge);
    }
    out.append(buffer, read);
    if (read < sizeof buffer) {
      return out;
    }
  }
}

// The body reader of one request. It holds a reference to WebKit's request, which may
// only be released on the main thread: the reader belongs to the handler's call.
BodyReader body_reader(WebKitURISchemeRequest* request) {
  std::shared_ptr<WebKitURISchemeRequest> held(
      WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
      [](WebKitURISchemeRequest* r) noexcept { g_object_unref(r); });
  return [held](size_t limit) -> tl::expected<std::string, BodyError> {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(held.get());
    if (body == nullptr) {
      return std::string();  // no body (a GET), or an empty one
    }
    auto bytes = read_body(body, limit);
    g_object_unref(body);
    return bytes;
  };
}

// True when the response asks to be saved rather than shown: its Content-Disposition
// is "attachment" (with or without parameters, in any case).
bool is_attachment(WebKitURIResponse* response) {
  if (response == nullptr) {
    return false;
  }
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) {
    return false;
  }
  char* disposition = nullptr;
  GHashTable* params = nullptr;
  const bool parsed = soup_message_headers_get_content_disposition(headers, &disposition, &params);
  const bool attachment =
      parsed && disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  if (params != nullptr) {
    g_hash_table_destroy(params);
  }
  if (attachment || parsed) {
    return attachment;
  }
  // A header whose parameters do not parse still names its kind first.
  const char* raw = soup_message_headers_get_one(headers, "Content-Disposition");
  if (raw == nullptr) {
    return false;
  }
  std::string_view value(raw);
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  const std::string_view kind = value.substr(0, value.find_first_of("; \t"));
  return kind.size() == 10 && g_ascii_strncasecmp(kind.data(), "attachment", 10) == 0;
}

}  // namespace

struct WebViewImpl::SchemeEntry {
  WebViewImpl* view;
  SchemeHandler handler;
};

struct WebViewImpl::MessageEntry {
  std::function<void(std::string)> handler;
};

struct WebViewImpl::DownloadState {
  WebViewImpl* view;
  std::string url;
  std::string path;
  bool failed = false;
};

WebViewImpl::WebViewImpl(RuntimeImpl& runtime, WebViewConfig config)
    : m_runtime(runtime), m_config(std::move(config)) {}

Result<std::unique_ptr<WebViewImpl>> WebViewImpl::create(RuntimeImpl& runtime,
                                                         WebViewConfig config) {
  std::unique_ptr<WebViewImpl> view(new WebViewImpl(runtime, std::move(config)));
  if (auto built = view->build(); !built) {
    return tl::unexpected(built.error());
  }
  return view;
}

WebViewImpl::~WebViewImpl() {
  if (m_closing && m_closing->timer != 0) {
    g_source_remove(m_closing->timer);
  }
  m_failures.reset();
  if (m_view != nullptr) {
    g_object_unref(m_view);
  }
  if (m_content != nullptr) {
    g_object_unref(m_content);
  }
  if (m_context != nullptr) {
    g_object_unref(m_context);
  }
}

Status WebViewImpl::build() {
  // Each web view has a context of its own: custom schemes, the pinned certificate and
  // the download handler belong to this view's configuration.
  WebKitWebsiteDataManager* data = nullptr;
  if (!m_config.data_directory.empty()) {
    const std::string cache = !m_config.cache_directory.empty()
                                  ? m_config.cache_directory
                                  : m_config.data_directory + "/cache";
    // Website data is the user's alone: the folders are 0700, and the cookie database is
    // made 0600 before the engine opens it (the engine's own files follow the umask; the
    // folder keeps everyone else out of them, and the next start closes them too).
    (void)make_private_folder(m_config.data_directory);
    (void)make_private_folder(cache);
    const std::string cookies = m_config.data_directory + "/cookies.sqlite";
    (void)make_private_file(cookies);
    data = webkit_website_data_manager_new("base-data-directory", m_config.data_directory.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
    // Cookies are kept in memory unless given a file.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    m_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    m_context = webkit_web_context_new();
  }
  if (m_context == nullptr) {
    return fail("the web context could not be created");
  }
  // Before anything below can start the context's web process.
  engine_sandbox::configure(m_context);
  webkit_website_data_manager_set_tls_errors_policy(
      webkit_web_context_get_website_data_manager(m_context), WEBKIT_TLS_ERRORS_POLICY_FAIL);
  // The network process looks the first page's host up while this process builds the
  // view, sets up its drawing and starts the web process, instead of after them.
  if (GUri* first = g_uri_parse(m_config.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(first);
    if (host != nullptr && *host != '\0' && !g_hostname_is_ip_address(host)) {
      webkit_web_context_prefetch_dns(m_context, host);
    }
    g_uri_unref(first);
  }

  for (const auto& pin : m_config.pinned_certificates) {
    GError* raw_error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pin.pem.c_str(), -1, &raw_error);
    GErrorPtr error(raw_error);
    if (certificate == nullptr) {
      return fail("the pinned certificate for " + pin.host +
                  " cannot be read: " + (error ? error->message : "invalid PEM"));
    }
    webkit_web_context_allow_tls_certificate_for_host(m_context, certificate, pin.host.c_str());
    g_object_unref(certificate);
  }

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
  for (const auto& [scheme, handler] : m_config.uri_schemes) {
    webkit_web_context_register_uri_scheme(
        m_context, scheme.c_str(), on_scheme_request, new SchemeEntry{this, handler},
        [](gpointer entry) noexcept { delete static_cast<SchemeEntry*>(entry); });
    // Without "secure", an https page's requests to the scheme are blocked as mixed
    // content; without "CORS enabled", fetch() refuses the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  g_signal_connect(m_context, "download-started", G_CALLBACK(on_download_started), this);
  page_features::configure_context(m_context, m_config.page_features);

  m_content = webkit_user_content_manager_new();
  // The window acts on a menu key only when the page leaves it unhandled; to tell a page
  // that is still deciding from one that is stuck, every frame reports the keys it
  // starts to handle. The listener is the first of every frame (document start,
  // capture phase), so no page script can keep it from running.
  {
    WebKitUserScript* script =
        webkit_user_script_new(kKeySeenScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);
    const std::string signal = std::string("script-message-received::") + kKeySeenHandler;
    g_signal_connect(m_content, signal.c_str(), G_CALLBACK(on_key_seen), this);
    if (!webkit_user_content_manager_register_script_message_handler(m_content, kKeySeenHandler)) {
      return fail(std::string("the script message handler ") + kKeySeenHandler +
                  " could not be registered");
    }
  }
  {
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kPageLeftScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kPageLeftWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);
    const std::string signal = std::string("script-message-received::") + kPageLeftHandler;
    g_signal_connect(m_content, signal.c_str(), G_CALLBACK(on_page_left), this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(
            m_content, kPageLeftHandler, kPageLeftWorld)) {
      return fail(std::string("the script message handler ") + kPageLeftHandler +
                  " could not be registered");
    }
  }
  if (auto done = page_features::configure_content(m_content); !done) {
    return tl::unexpected(done.error());
  }
  for (const auto& source : m_config.user_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);
  }
  for (const auto& source : m_config.user_style_sheets) {
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(m_content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  for (const auto& [world, source] : m_config.world_scripts) {
    if (world.empty()) {
      return fail("a world script needs the name of its world");
    }
    WebKitUserScript* script = webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, script);
    webkit_user_script_unref(script);
  }
  for (const auto& handler : m_config.message_handlers) {
    // The signal names neither the frame nor the world that posted (WebKitGTK 2.50): a
    // handler in an isolated world is how the program knows who can post to it.
    const std::string signal = "script-message-received::" + handler.name;
    g_signal_connect_data(
        m_content, signal.c_str(), G_CALLBACK(on_script_message),
        new MessageEntry{handler.on_message},
        [](gpointer entry, GClosure*) noexcept { delete static_cast<MessageEntry*>(entry); },
        GConnectFlags(0));
    const bool registered =
        handler.world.empty()
            ? webkit_user_content_manager_register_script_message_handler(m_content,
                                                                          handler.name.c_str())
            : webkit_user_content_manager_register_script_message_handler_in_world(
                  m_content, handler.name.c_str(), handler.world.c_str());
    if (!registered) {
      return fail("the script message handler " + handler.name + " could not be registered");
    }
  }

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-javascript", TRUE, "enable-developer-extras", FALSE,
               // Scripts may open windows without a click; the new-window handler decides.
               "javascript-can-open-windows-automatically", TRUE, nullptr);
  page_features::configure_settings(settings, m_config.page_features);
  rendering::configure(settings);
  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                        "user-content-manager", m_content, "settings", settings,
                                        nullptr));
  g_object_unref(settings);
  if (m_view == nullptr) {
    return fail("the web view could not be created");
  }
  g_object_ref_sink(m_view);

  g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  page_features::attach_view(m_view, m_config.page_features);
  watch_title(m_view, m_config.on_title_changed);
  // A leave question that appears while the program asks the page to go belongs to that
  // ask: the window comes forward for it, and Stay on Page ends the ask.
  m_leave_watch.shown = [this] {
    if (m_closing) {
      if (m_closing->timer != 0) {
        g_source_remove(std::exchange(m_closing->timer, 0));
      }
      if (m_closing->shown) m_closing->shown();
    }
  };
  m_leave_watch.answered = [this](bool leave) { close_answered(leave); };
  script_dialogs::attach(m_view, &m_leave_watch);
  context_menu::attach(m_view, m_config.handlers);
  g_signal_connect(m_view, "close", G_CALLBACK(on_close), this);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
  if (m_config.handlers.on_load_failed) {
    m_failures = std::make_unique<LoadFailures>(m_view, m_config.handlers.on_load_failed);
  }
  webkit_web_view_set_zoom_level(m_view, valid_zoom(m_config.zoom_level));
  // Before the engine's own handlers: the engine shows the mouse's back and forward
  // buttons to pages as a press of the main button.
  g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_history_button), this);
  g_signal_connect(m_view, "button-release-event", G_CALLBACK(on_history_button), this);
  // Before the engine's handlers too: the navigation policy hears of each press first.
  g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_user_press), this);
  g_signal_connect(m_view, "key-press-event", G_CALLBACK(on_user_press), this);
  g_signal_connect(m_view, "touch-event", G_CALLBACK(on_user_press), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);

  if (!m_config.url.empty()) {
    webkit_web_view_load_uri(m_view, m_config.url.c_str());
  }
  return {};
}

std::string WebViewImpl::url() const { return or_empty(webkit_web_view_get_uri(m_view)); }

Status WebViewImpl::load_url(std::string_view url) {
  webkit_web_view_load_uri(m_view, std::string(url).c_str());
  return {};
}

Status WebViewImpl::evaluate_script(std::string_view script) {
  compat::evaluate_script(m_view, std::string(script));
  return {};
}

Status WebViewImpl::reload() {
  webkit_web_view_reload(m_view);
  return {};
}

Status WebViewImpl::go_back() {
  if (webkit_web_view_can_go_back(m_view)) {
    webkit_web_view_go_back(m_view);
  }
  return {};
}

Status WebViewImpl::go_forward() {
  if (webkit_web_view_can_go_forward(m_view)) {
    webkit_web_view_go_forward(m_view);
  }
  return {};
}

void WebViewImpl::ask_to_close(std::function<void()> shown, std::function<void(bool go)> done) {
  if (m_closing) {
    return;
  }
  m_closing = CloseQuestion{std::move(shown), std::move(done), 0};
  // A page stuck in its handler never answers; one that is about to ask shows its question
  // well within this time, and from then on the user decides.
  m_closing->timer = g_timeout_add(kCloseAnswerMs, on_close_unanswered, this);
  // Emits "close" at once when there is no page to ask; otherwise the page's answer does,
  // unless the user chooses Stay on Page.
  webkit_web_view_try_close(m_view);
}

bool WebViewImpl::submit_in_main(WebKitNavigationAction* action) {
  // A form's fields travel in its request's body only when it posts; a form that gets
  // has them in its URL, which the new-window handler loads as it is.
  const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  if (kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
      kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
    return false;
  }
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* method = webkit_uri_request_get_http_method(request);
  if (method == nullptr || g_ascii_strcasecmp(method, "GET") == 0) {
    return false;
  }
  // Submitted as a form with no target would be, where the navigation policy lets it go:
  // the service's own pages in this window with the method and the body the user sent;
  // any other host gets its address handed on by the policy, and the page stays.
  const std::string url = or_empty(webkit_uri_request_get_uri(request));
  const NavigationHandlers& handlers = m_config.handlers;
  const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  if (!handlers.on_navigation || handlers.on_navigation(url, gesture)) {
    webkit_web_view_load_request(m_view, request);
  }
  return true;
}

void WebViewImpl::leave_element_fullscreen() {
  static constexpr char kLeave[] = "if (document.fullscreenElement) document.exitFullscreen();";
  webkit_web_view_evaluate_javascript(m_view, kLeave, -1, kProgramWorld, nullptr, nullptr, nullptr,
                                      nullptr);
}

void WebViewImpl::close_answered(bool go) {
  if (!m_closing) {
    return;
  }
  CloseQuestion question = std::move(*m_closing);
  m_closing.reset();
  if (question.timer != 0) {
    g_source_remove(question.timer);
  }
  if (question.done) question.done(go);
}

void WebViewImpl::on_close(WebKitWebView*, gpointer self) noexcept {
  guarded([&] { static_cast<WebViewImpl*>(self)->close_answered(true); });
}

gboolean WebViewImpl::on_close_unanswered(gpointer self) noexcept {
  guarded([&] {
    auto* view = static_cast<WebViewImpl*>(self);
    if (view->m_closing) view->m_closing->timer = 0;  // this source ends here
    view->close_answered(true);
  });
  return G_SOURCE_REMOVE;
}

bool WebViewImpl::can_show(const std::string& url) const {
  // The schemes the engine loads itself, and those this view serves.
  static constexpr const char* kEngineSchemes[] = {"http",       "https",    "file",
                                                   "data",       "blob",     "about",
                                                   "javascript", "resource", "webkit-pdfjs-viewer"};
  GCharPtr scheme(g_uri_parse_scheme(url.c_str()));
  if (!scheme) {
    // Not a URL with a scheme: the engine's own business.
    return true;
  }
  for (const char* known : kEngineSchemes) {
    if (g_ascii_strcasecmp(scheme.get(), known) == 0) {
      return true;
    }
  }
  for (const auto& [custom, handler] : m_config.uri_schemes) {
    if (g_ascii_strcasecmp(scheme.get(), custom.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

void WebViewImpl::execute_editing_command(const char* command) {
  webkit_web_view_execute_editing_command(m_view, command);
}

void WebViewImpl::zoom(Zoom change) {
  const double now = webkit_web_view_get_zoom_level(m_view);
  const double level = change == Zoom::In    ? zoom_in(now)
                       : change == Zoom::Out ? zoom_out(now)
                                             : 1.0;
  if (level == now) {
    return;
  }
  webkit_web_view_set_zoom_level(m_view, level);
  if (m_config.on_zoom_changed) {
    m_config.on_zoom_changed(level);
  }
}

void WebViewImpl::print() {
  GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(m_view));
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(m_view));
  GtkWindow* parent =
      gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  // The dialog prints what the user chose (a printer, or a file) and closes; the page
  // goes on running meanwhile.
  webkit_print_operation_run_dialog(operation.get(), parent);
}

gboolean WebViewImpl::on_user_press(GtkWidget*, GdkEvent* event, gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    // A press the window system delivered (script-made events never leave the page).
    // Held modifiers and Escape are no action of the user's on the page; the mouse's
    // history buttons never reach the page at all.
    bool acted = false;
    if (event->type == GDK_BUTTON_PRESS) {
      acted = event->button.button != 8 && event->button.button != 9;
    } else if (event->type == GDK_KEY_PRESS) {
      acted = event->key.is_modifier == 0 && event->key.keyval != GDK_KEY_Escape;
    } else if (event->type == GDK_TOUCH_BEGIN) {
      // A finger put down on a touch screen (the engine takes touches as they are, not
      // as button presses).
      acted = true;
    }
    const auto& handler = static_cast<WebViewImpl*>(self)->m_config.handlers.on_user_action;
    if (acted && handler) {
      handler();
    }
    return FALSE;  // the page gets the press as before
  });
}

void WebViewImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
  guarded([&] {
    const auto& handler = static_cast<WebViewImpl*>(self)->m_config.handlers.on_page_committed;
    if (event == WEBKIT_LOAD_COMMITTED && handler) {
      handler();
    }
  });
}

gboolean WebViewImpl::on_history_button(GtkWidget*, GdkEventButton* event, gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    // X numbers the mouse's back and forward buttons 8 and 9.
    if (event->button != 8 && event->button != 9) {
      return FALSE;
    }
    if (event->type == GDK_BUTTON_PRESS) {
      auto* view = static_cast<WebViewImpl*>(self);
      (void)(event->button == 8 ? view->go_back() : view->go_forward());
    }
    // Never the page's: to it the button would be a click of the main button.
    return TRUE;
  });
}

void WebViewImpl::on_page_left(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer self) noexcept {
  guarded([&] {
    auto* view = static_cast<WebViewImpl*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) {
      return;
    }
    GCharPtr text(jsc_value_to_string(value));
    const std::string_view what = text ? text.get() : "";
    if (what == "back") {
      (void)view->go_back();
    } else if (what == "forward") {
      (void)view->go_forward();
    } else if (what == "zoom-in") {
      view->zoom(Zoom::In);
    } else if (what == "zoom-out") {
      view->zoom(Zoom::Out);
    }
  });
}

void WebViewImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  std::shared_ptr<SchemeResponderImpl> responder;
  const bool handled = guarded(false, [&] {
    auto* entry = static_cast<SchemeEntry*>(data);
    responder = std::make_shared<SchemeResponderImpl>(entry->view->m_runtime, request);
    SchemeRequest incoming;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    incoming.method = method != nullptr ? method : "GET";
    incoming.uri = or_empty(webkit_uri_scheme_request_get_uri(request));
    incoming.path = or_empty(webkit_uri_scheme_request_get_path(request));
    incoming.webview_label = entry->view->m_config.label;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer out) noexcept {
            guarded([&] { static_cast<Headers*>(out)->emplace_back(name, value); });
          },
          &incoming.headers);
    }
    // The body stays in WebKit until the handler asks for it (most refusals never do).
    incoming.read_body = body_reader(request);
    if (entry->handler) {
      entry->handler(incoming, responder);
    } else {
      responder->respond({404, {{"Content-Type", "text/plain"}}, ""});
    }
    return true;
  });
  if (handled) return;
  // A handler that failed answers with an error the page can read, so that its call ends
  // instead of waiting for ever (the first answer wins: one the handler gave before it
  // failed stands).
  if (responder) {
    guarded([&] {
      responder->respond({500,
                          {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}},
                          "internal error"});
    });
  } else {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void WebViewImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) noexcept {
  guarded([&] {
    auto* entry = static_cast<MessageEntry*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Handlers take strings; anything else a page posts is not a message of ours.
    if (value == nullptr || !jsc_value_is_string(value) || !entry->handler) {
      return;
    }
    GCharPtr text(jsc_value_to_string(value));
    entry->handler(or_empty(text.get()));
  });
}

void WebViewImpl::on_key_seen(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self) noexcept {
  guarded([&] {
    auto* view = static_cast<WebViewImpl*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value) || !view->m_key_seen) {
      return;
    }
    GCharPtr text(jsc_value_to_string(value));
    view->m_key_seen(or_empty(text.get()));
  });
}

gboolean WebViewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    auto* view = static_cast<WebViewImpl*>(self);
    const NavigationHandlers& handlers = view->m_config.handlers;
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Every frame's navigations land here, redirects included, and are judged alike.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string url =
            or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
        if (handlers.on_navigation && !handlers.on_navigation(url, gesture)) {
          webkit_policy_decision_ignore(decision);
        } else if (!view->can_show(url)) {
          // The engine would replace the page with its "can't be shown" page; the page
          // stays, and the program decides what else to do with the link.
          webkit_policy_decision_ignore(decision);
          if (handlers.on_other_application) {
            handlers.on_other_application(url);
          }
        } else {
          webkit_policy_decision_use(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string url =
            or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
        // The program never opens a second window; the handler decides what to do instead.
        webkit_policy_decision_ignore(decision);
        if (view->submit_in_main(action)) {
          return TRUE;
        }
        if (handlers.on_new_window) {
          handlers.on_new_window(url, gesture);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // A response sent as an attachment is a download whatever its type (a PDF the
        // engine could show included), and so is a response the view cannot show: either
        // way the page stays as it was.
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const bool main_page =
            webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
        WebKitURIResponse* response =
            webkit_response_policy_decision_get_response(response_decision);
        // A page the program does not show in the main frame is refused before it
        // replaces anything; the page shown stays. Both addresses are asked about: the
        // one requested and the one that answered.
        if (main_page && handlers.on_main_frame_page) {
          const std::string requested = or_empty(webkit_uri_request_get_uri(
              webkit_response_policy_decision_get_request(response_decision)));
          const std::string answered =
              response != nullptr ? or_empty(webkit_uri_response_get_uri(response)) : "";
          if (!handlers.on_main_frame_page(requested) || !handlers.on_main_frame_page(answered)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
          }
        }
        // A page of the main frame that the server (or a proxy before it) could not give:
        // the program's own page takes its place, not the proxy's error text.
        const guint status =
            response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
        if (view->m_failures && (status == 502 || status == 503 || status == 504) && main_page) {
          webkit_policy_decision_ignore(decision);
          view->m_failures->server_error(or_empty(webkit_uri_response_get_uri(response)),
                                         static_cast<int>(status));
          return TRUE;
        }
        if (is_attachment(webkit_response_policy_decision_get_response(response_decision)) ||
            !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
          webkit_policy_decision_download(decision);
        } else {
          webkit_policy_decision_use(decision);
        }
        return TRUE;
      }
      default:
        return FALSE;
    }
  });
}

GtkWidget* WebViewImpl::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                  gpointer self) noexcept {
  guarded([&] {
    auto* view = static_cast<WebViewImpl*>(self);
    const std::string url =
        or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (view->m_config.handlers.on_new_window) {
      view->m_config.handlers.on_new_window(
          url, webkit_navigation_action_is_user_gesture(action) != FALSE);
    }
  });
  return nullptr;  // no new window: the page's window.open() gets null
}

void WebViewImpl::on_web_process_terminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer) noexcept {
  guarded([&] {
    // A page whose content process died shows nothing; load it again. A termination
    // the program asked for itself is left alone.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      webkit_web_view_reload(view);
    }
  });
}

gboolean WebViewImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                     gpointer self) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    // A link nothing here can show must not replace the page with the engine's error
    // page (the navigation policy refuses such loads before they start; this is the
    // last guard). A page that could not be loaded gets the program's page when the
    // program has one; anything else keeps the engine's own.
    if (error == nullptr) {
      return FALSE;
    }
    const bool cannot_show =
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL);
    if (cannot_show) {
      return TRUE;
    }
    auto* view = static_cast<WebViewImpl*>(self);
    return view->m_failures && view->m_failures->failed(uri, error) ? TRUE : FALSE;
  });
}

void WebViewImpl::on_download_started(WebKitWebContext*, WebKitDownload* download,
                                      gpointer self) noexcept {
  guarded([&] {
    auto* view = static_cast<WebViewImpl*>(self);
    auto owned = std::make_unique<DownloadState>(DownloadState{view, {}, {}, false});
    if (WebKitURIRequest* request = webkit_download_get_request(download)) {
      owned->url = or_empty(webkit_uri_request_get_uri(request));
    }
    // The download object owns its state from here on.
    DownloadState* state = owned.release();
    g_object_set_data_full(
        G_OBJECT(download), "quenlo-download", state,
        [](gpointer data) noexcept { delete static_cast<DownloadState*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
  });
}

gboolean WebViewImpl::on_decide_destination(WebKitDownload* download, gchar* suggested_name,
                                            gpointer data) noexcept {
  return guarded(TRUE, [&]() -> gboolean {
    auto* state = static_cast<DownloadState*>(data);
    const auto& handler = state->view->m_config.handlers.on_download_requested;
    std::optional<std::string> destination;
    if (handler) {
      destination = handler(state->url, or_empty(suggested_name));
    }
    if (!destination || destination->empty()) {
      webkit_download_cancel(download);
      return TRUE;
    }
    state->path = *destination;
    // The handler claims its destination by creating the file empty (so that no two
    // downloads can pick the same name); without allow-overwrite WebKit fails the
    // download on that file and deletes it.
    webkit_download_set_allow_overwrite(download, TRUE);
    compat::set_download_destination(download, *destination);
    return TRUE;
  });
}

void WebViewImpl::on_download_failed(WebKitDownload*, GError*, gpointer data) noexcept {
  guarded([&] { static_cast<DownloadState*>(data)->failed = true; });
}

void WebViewImpl::on_download_finished(WebKitDownload*, gpointer data) noexcept {
  guarded([&] {
    auto* state = static_cast<DownloadState*>(data);
    // A download that was refused a destination never started as far as the program
    // is concerned.
    if (state->path.empty()) {
      return;
    }
    const auto& handler = state->view->m_config.handlers.on_download_finished;
    if (handler) {
      handler(state->url, state->path, !state->failed);
    }
  });
}

}  // namespace quenlo::platform::gtk
