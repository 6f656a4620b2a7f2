// The web view's notifications, permission requests and spell checking (see
// platform/page_features.h): WebKit's signals turned into the program's requests, and
// the program's answers carried back to WebKit.
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/page_features_impl.h"
#include "platform/gtk/worker_notifications_impl.h"
#include "platform/script_world.h"

namespace quenlo::platform::gtk::page_features {

namespace {

std::string or_empty(const char* text) { return text != nullptr ? text : ""; }

// The web view's copy of the handlers, shared by every signal connection and every
// notification, so that a notification outliving a reload still finds them.
using Shared = std::shared_ptr<const PageFeatures>;

constexpr char kViewDataKey[] = "quenlo-page-features";

struct ViewData {
  Shared features;
  // A frame whose origin is not the main frame's has had a document in the page since the
  // main frame's document was committed. WebKit names no requesting frame for a
  // notification request; only while this is false is the main frame's origin provably the
  // requester's.
  bool other_origin_seen = false;
};

// One WebKit notification, held until the page or the desktop is done with it.
class PageNotificationImpl final : public PageNotification {
 public:
  PageNotificationImpl(WebKitNotification* notification, Shared features)
      : m_notification(WEBKIT_NOTIFICATION(g_object_ref(notification))),
        m_features(std::move(features)),
        m_id(webkit_notification_get_id(notification)),
        m_title(or_empty(webkit_notification_get_title(notification))),
        m_body(or_empty(webkit_notification_get_body(notification))),
        m_tag(or_empty(webkit_notification_get_tag(notification))) {
    m_handler = g_signal_connect(m_notification, "closed", G_CALLBACK(on_closed), this);
  }

  ~PageNotificationImpl() override {
    g_signal_handler_disconnect(m_notification, m_handler);
    g_object_unref(m_notification);
  }

  uint64_t id() const override { return m_id; }
  const std::string& title() const override { return m_title; }
  const std::string& body() const override { return m_body; }
  const std::string& tag() const override { return m_tag; }

  void clicked() override {
    if (!m_closed) {
      webkit_notification_clicked(m_notification);
    }
  }

  void closed() override {
    if (!m_closed) {
      m_closed = true;
      webkit_notification_close(m_notification);
    }
  }

 private:
  // The page closed it, or WebKit did (a newer one with its tag, the page went away).
  // Heard of once the engine is done: when a newer notification takes this one's tag, the
  // engine closes this one and shows the newer one in the same turn, and the newer one
  // then replaces it on the desktop in place instead of following a withdrawal.
  static void on_closed(WebKitNotification*, gpointer self) noexcept {
    guarded([&] {
      auto* notification = static_cast<PageNotificationImpl*>(self);
      const bool by_page = !notification->m_closed;
      notification->m_closed = true;
      if (by_page && notification->m_features->on_notification_closed) {
        auto later = std::make_unique<ClosedLater>(
            ClosedLater{notification->m_features, notification->m_id});
        g_idle_add_full(G_PRIORITY_DEFAULT, on_closed_later, later.release(),
                        [](gpointer data) noexcept { delete static_cast<ClosedLater*>(data); });
      }
    });
  }

  struct ClosedLater {
    Shared features;
    uint64_t id;
  };
  static gboolean on_closed_later(gpointer data) noexcept {
    guarded([&] {
      auto* later = static_cast<ClosedLater*>(data);
      if (later->features->on_notification_closed)
        later->features->on_notification_closed(later->id);
    });
    return G_SOURCE_REMOVE;
  }

  WebKitNotification* m_notification;
  Shared m_features;
  gulong m_handler = 0;
  uint64_t m_id;
  std::string m_title;
  std::string m_body;
  std::string m_tag;
  bool m_closed = false;
};

// The serialized origin of the page in the main frame: "https://host[:port]", "null"
// when it has no tuple origin.
std::string main_frame_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) {
    return "null";
  }
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (origin == nullptr) {
    return "null";
  }
  GCharPtr text(webkit_security_origin_to_string(origin));
  webkit_security_origin_unref(origin);
  return text ? text.get() : "null";
}

PermissionKind kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    return PermissionKind::Notifications;
  }
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return PermissionKind::Screen;
    }
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) {
      return PermissionKind::CameraAndMicrophone;
    }
    if (video) {
      return PermissionKind::Camera;
    }
    if (audio) {
      return PermissionKind::Microphone;
    }
    return PermissionKind::Other;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    return PermissionKind::Geolocation;
  }
  return PermissionKind::Other;
}

PermissionKind kind_of_query(const std::string& name) {
  if (name == "notifications") return PermissionKind::Notifications;
  if (name == "microphone") return PermissionKind::Microphone;
  if (name == "camera") return PermissionKind::Camera;
  if (name == "display-capture") return PermissionKind::Screen;
  if (name == "geolocation") return PermissionKind::Geolocation;
  return PermissionKind::Other;
}

// Answers a held request once; an answer function dropped uncalled denies.
class PendingRequest {
 public:
  explicit PendingRequest(WebKitPermissionRequest* request)
      : m_request(WEBKIT_PERMISSION_REQUEST(g_object_ref(request))) {}
  ~PendingRequest() {
    answer(false);
    g_object_unref(m_request);
  }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  void answer(bool allow) {
    if (m_answered) {
      return;
    }
    m_answered = true;
    if (allow) {
      webkit_permission_request_allow(m_request);
    } else {
      webkit_permission_request_deny(m_request);
    }
  }

 private:
  WebKitPermissionRequest* m_request;
  bool m_answered = false;
};

// Whether the page in the main frame hands the camera, microphone, screen or location to a frame
// of another origin (allow="microphone" and the like on an iframe whose document is not
// of the main frame's origin), looking through frames of its own origin too. It runs in a
// world of its own, so the page's scripts cannot change what it sees.
constexpr char kDelegationProbe[] = R"JS((() => {
  const devices = /(^|[\s;])(camera|microphone|display-capture|geolocation)(\s|;|$)/;
  const self = location.origin;
  const look = (doc, depth) => {
    if (depth > 8) return true;
    for (const frame of doc.querySelectorAll('iframe, frame')) {
      let inner = null;
      try {
        inner = frame.contentDocument;
        if (inner && inner.defaultView.location.origin !== self) inner = null;
      } catch (e) {
        inner = null;
      }
      if (devices.test(frame.getAttribute('allow') || '') && inner === null) return true;
      if (inner && look(inner, depth + 1)) return true;
    }
    return false;
  };
  return look(document, 0);
})())JS";
constexpr const char* kProbeWorld = kProgramWorld;

// Whether the page in the main frame holds, right now, a frame whose document is not of
// the main frame's origin (one it cannot look into, or an opaque one), at any depth.
constexpr char kOtherOriginProbe[] = R"JS((() => {
  const self = location.origin;
  const look = (doc, depth) => {
    if (depth > 8) return true;
    for (const frame of doc.querySelectorAll('iframe, frame, object, embed')) {
      let inner = null;
      try {
        inner = frame.contentDocument;
        if (inner && inner.defaultView && inner.defaultView.location.origin !== self) return true;
      } catch (e) {
        return true;
      }
      if (inner === null && frame.tagName !== 'OBJECT' && frame.tagName !== 'EMBED') return true;
      if (inner && look(inner, depth + 1)) return true;
    }
    return false;
  };
  return look(document, 0);
})())JS";

// The engine answers Notification.requestPermission() with "denied" by itself, without
// asking, unless the page calls it while handling a click or a key, even for an origin
// whose Notification.permission already reads "granted". A page that asks as it loads,
// as most do, would be refused what it has and never show a notification. Asked by a
// document whose permission is already "granted", it resolves "granted" (the answer the
// standard gives for a granted permission); every other request goes to the engine, and
// from there to the program, as before. It runs in each frame's own world, so it speaks
// for that frame's origin only. The page sees the engine's own function: a proxy of it
// has its name, its length (0) and its native source text, and the property keeps the
// engine's attributes.
constexpr char kGrantedRequestScript[] = R"JS((() => {
  const N = window.Notification;
  if (typeof N !== 'function' || typeof N.requestPermission !== 'function') return;
  const ask = N.requestPermission;
  const apply = Reflect.apply;
  const resolved = Promise.resolve.bind(Promise);
  const answer = new Proxy(ask, {
    apply(target, self, args) {
      if (N.permission !== 'granted') return apply(target, self, args);
      const callback = args[0];
      return resolved('granted').then((permission) => {
        if (typeof callback === 'function') callback(permission);
        return permission;
      });
    },
  });
  const own = Object.getOwnPropertyDescriptor(N, 'requestPermission');
  Object.defineProperty(N, 'requestPermission', {
    configurable: own ? own.configurable : true,
    enumerable: own ? own.enumerable : true,
    writable: own ? own.writable : true,
    value: answer,
  });
})())JS";

// Every subframe's document says its origin as it starts, in a world of the program's own:
// no page script, in any frame, can post to the handler or keep the report from being sent.
constexpr char kFrameOriginHandler[] = "quenloFrameOrigin";
constexpr char kFrameOriginScript[] = R"JS((() => {
  if (window === window.top) return;
  try {
    window.webkit.messageHandlers.quenloFrameOrigin.postMessage(String(self.origin));
  } catch (e) {}
})())JS";

struct ProbeState {
  Shared features;
  PermissionRequest request;
  std::shared_ptr<PendingRequest> pending;
};

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  guarded([&] {
    std::unique_ptr<ProbeState> state(static_cast<ProbeState*>(data));
    GError* raw_error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
    GErrorPtr error(raw_error);
    // A page that could not be looked at counts as one that delegates.
    state->request.delegated_to_other_origin =
        value == nullptr || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
    if (value != nullptr) g_object_unref(value);
    auto pending = state->pending;
    state->features->on_permission_request(state->request,
                                           [pending](bool allow) { pending->answer(allow); });
  });
}

struct NotificationProbe {
  ViewData* view_data;
  Shared features;
  PermissionRequest request;
  std::shared_ptr<PendingRequest> pending;
};

void on_other_origin_probe_done(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  guarded([&] {
    std::unique_ptr<NotificationProbe> probe(static_cast<NotificationProbe*>(data));
    GError* raw_error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
    GErrorPtr error(raw_error);
    // A page that could not be looked at counts as one that holds another origin.
    const bool other_origin_now =
        value == nullptr || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
    if (value != nullptr) g_object_unref(value);
    // With no frame of another origin in the page, now or since it loaded, only a
    // document of the main frame's origin can have asked: that origin is the requester's.
    // The frames' reports were sent before any request they made, and this answer comes
    // after the request, so a frame that asked has been counted.
    if (!other_origin_now && !probe->view_data->other_origin_seen) {
      probe->request.source = OriginSource::RequestingFrame;
    }
    auto pending = probe->pending;
    probe->features->on_permission_request(probe->request,
                                           [pending](bool allow) { pending->answer(allow); });
  });
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) noexcept {
  return guarded(TRUE, [&]() -> gboolean {
    auto* view_data = static_cast<ViewData*>(data);
    const Shared& features = view_data->features;
    auto pending = std::make_shared<PendingRequest>(request);
    if (!features->on_permission_request) {
      pending->answer(false);
      return TRUE;
    }
    PermissionRequest asked;
    asked.kind = kind_of(request);
    // WebKit names no requesting frame for these requests.
    asked.origin = main_frame_origin(view);
    asked.source = OriginSource::MainFrame;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      // Any frame may ask for notifications; the page is looked at first, so that a frame
      // of another origin never gets the main frame's answer.
      auto* probe = new (std::nothrow) NotificationProbe{view_data, features, asked, pending};
      if (probe == nullptr) {
        pending->answer(false);
        return TRUE;
      }
      webkit_web_view_evaluate_javascript(view, kOtherOriginProbe, -1, kProbeWorld, nullptr,
                                          nullptr, on_other_origin_probe_done, probe);
      return TRUE;
    }
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      // A frame of another origin can ask for a device only when the page handed it over;
      // the program looks for such a hand-over before it passes the request on.
      auto* state = new (std::nothrow) ProbeState{features, asked, pending};
      if (state == nullptr) {
        pending->answer(false);
        return TRUE;
      }
      webkit_web_view_evaluate_javascript(view, kDelegationProbe, -1, kProbeWorld, nullptr, nullptr,
                                          on_probe_done, state);
      return TRUE;
    }
    features->on_permission_request(asked, [pending](bool allow) { pending->answer(allow); });
    return TRUE;
  });
}

void on_frame_origin(WebKitUserContentManager*, WebKitJavascriptResult* result,
                     gpointer view) noexcept {
  guarded([&] {
    auto* view_data = static_cast<ViewData*>(g_object_get_data(G_OBJECT(view), kViewDataKey));
    if (view_data == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string origin = "null";
    if (value != nullptr && jsc_value_is_string(value)) {
      GCharPtr text(jsc_value_to_string(value));
      if (text) origin = text.get();
    }
    if (origin == "null" || origin != main_frame_origin(WEBKIT_WEB_VIEW(view))) {
      view_data->other_origin_seen = true;
    }
  });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  guarded([&] {
    // A new document in the main frame: the frames of the one before are gone.
    if (event == WEBKIT_LOAD_COMMITTED) {
      static_cast<ViewData*>(data)->other_origin_seen = false;
    }
  });
}

gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query,
                                   gpointer data) noexcept {
  return guarded(FALSE, [&]() -> gboolean {
    const Shared& features = static_cast<ViewData*>(data)->features;
    WebKitPermissionState state = WEBKIT_PERMISSION_STATE_DENIED;
    if (features->on_permission_query) {
      std::string origin = "null";
      if (WebKitSecurityOrigin* asking = webkit_permission_state_query_get_security_origin(query)) {
        GCharPtr text(webkit_security_origin_to_string(asking));
        if (text) origin = text.get();
      }
      switch (features->on_permission_query(
          kind_of_query(or_empty(webkit_permission_state_query_get_name(query))), origin)) {
        case PermissionState::Granted:
          state = WEBKIT_PERMISSION_STATE_GRANTED;
          break;
        case PermissionState::Prompt:
          state = WEBKIT_PERMISSION_STATE_PROMPT;
          break;
        case PermissionState::Denied:
          break;
      }
    }
    webkit_permission_state_query_finish(query, state);
    return TRUE;
  });
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification,
                              gpointer data) noexcept {
  guarded([&] {
    const Shared& features = static_cast<ViewData*>(data)->features;
    if (features->on_show_notification) {
      features->on_show_notification(
          std::make_shared<PageNotificationImpl>(notification, features));
    }
  });
  // Handled in every case: WebKit's own handler would put it on the desktop unchecked.
  return TRUE;
}

struct ContextData {
  std::vector<std::string> origins;
};

void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) noexcept {
  guarded([&] {
    GList* allowed = nullptr;
    for (const auto& text : static_cast<ContextData*>(data)->origins) {
      if (WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(text.c_str())) {
        allowed = g_list_prepend(allowed, origin);
      }
    }
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free_full(allowed, [](gpointer origin) noexcept {
      webkit_security_origin_unref(static_cast<WebKitSecurityOrigin*>(origin));
    });
  });
}

}  // namespace

void configure_context(WebKitWebContext* context, const PageFeatures& features) {
  auto* data = new ContextData{features.notification_origins};
  g_object_set_data_full(G_OBJECT(context), "quenlo-page-features", data,
                         [](gpointer owned) noexcept { delete static_cast<ContextData*>(owned); });
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_notification_permissions), data);

  if (!features.spelling_languages.empty()) {
    std::vector<const gchar*> languages;
    for (const auto& language : features.spelling_languages) {
      languages.push_back(language.c_str());
    }
    languages.push_back(nullptr);
    // Languages without an installed dictionary are left out by the engine.
    webkit_web_context_set_spell_checking_languages(context, languages.data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
  }
}

void configure_settings(WebKitSettings* settings, const PageFeatures& features) {
  // getUserMedia and getDisplayMedia exist only with media streams on; every request
  // still goes through the permission handler.
  webkit_settings_set_enable_media_stream(settings, features.on_permission_request ? TRUE : FALSE);
  webkit_settings_set_enable_mock_capture_devices(settings,
                                                  features.mock_capture_devices ? TRUE : FALSE);
}

Status configure_content(WebKitUserContentManager* content) {
  WebKitUserScript* granted =
      webkit_user_script_new(kGrantedRequestScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, granted);
  webkit_user_script_unref(granted);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kFrameOriginScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kProbeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(
          content, kFrameOriginHandler, kProbeWorld)) {
    return fail(std::string("the script message handler ") + kFrameOriginHandler +
                " could not be registered");
  }
  return {};
}

void attach_view(WebKitWebView* view, const PageFeatures& features) {
  auto* data = new ViewData{std::make_shared<const PageFeatures>(features)};
  g_object_set_data_full(G_OBJECT(view), kViewDataKey, data,
                         [](gpointer owned) noexcept { delete static_cast<ViewData*>(owned); });
  if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view)) {
    // Tied to the view: the connection ends when the view goes, whatever the content
    // manager's own life.
    const std::string signal = std::string("script-message-received::") + kFrameOriginHandler;
    g_signal_connect_object(content, signal.c_str(), G_CALLBACK(on_frame_origin), view,
                            GConnectFlags(0));
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), data);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission_state), data);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), data);

  // The notifications the engine shows for no page (a service worker's) take the same way
  // as the view's. One relay serves the process, tied to the first view that has handlers.
  static bool relayed = false;
  if (!relayed && features.on_show_notification) {
    GApplication* app = g_application_get_default();
    GDBusConnection* bus = app != nullptr ? g_application_get_dbus_connection(app) : nullptr;
    if (auto relay = WorkerNotificationRelay::attach(bus, data->features)) {
      relayed = true;
      g_object_set_data_full(
          G_OBJECT(view), "quenlo-worker-notifications", relay.release(),
          [](gpointer owned) noexcept { delete static_cast<WorkerNotificationRelay*>(owned); });
    }
  }
}

}  // namespace quenlo::platform::gtk::page_features
