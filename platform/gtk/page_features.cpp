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

namespace quenlo::platform::gtk::page_features {

namespace {

std::string or_empty(const char* text) { return text != nullptr ? text : ""; }

// The web view's copy of the handlers, shared by every signal connection and every
// notification, so that a notification outliving a reload still finds them.
using Shared = std::shared_ptr<const PageFeatures>;

struct ViewData {
  Shared features;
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
  static void on_closed(WebKitNotification*, gpointer self) noexcept {
    guarded([&] {
      auto* notification = static_cast<PageNotificationImpl*>(self);
      const bool by_page = !notification->m_closed;
      notification->m_closed = true;
      if (by_page && notification->m_features->on_notification_closed) {
        notification->m_features->on_notification_closed(notification->m_id);
      }
    });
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

// Whether the page in the main frame hands the camera, microphone or screen to a frame
// of another origin (allow="microphone" and the like on an iframe whose document is not
// of the main frame's origin), looking through frames of its own origin too. It runs in a
// world of its own, so the page's scripts cannot change what it sees.
constexpr char kDelegationProbe[] = R"JS((() => {
  const devices = /(^|[\s;])(camera|microphone|display-capture)(\s|;|$)/;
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
constexpr char kProbeWorld[] = "quenlo-permission-probe";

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

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) noexcept {
  return guarded(TRUE, [&]() -> gboolean {
    const Shared& features = static_cast<ViewData*>(data)->features;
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

void attach_view(WebKitWebView* view, const PageFeatures& features) {
  auto* data = new ViewData{std::make_shared<const PageFeatures>(features)};
  g_object_set_data_full(G_OBJECT(view), "quenlo-page-features", data,
                         [](gpointer owned) noexcept { delete static_cast<ViewData*>(owned); });
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), data);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission_state), data);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), data);
}

}  // namespace quenlo::platform::gtk::page_features
