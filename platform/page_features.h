// What pages may ask of the desktop beyond showing themselves: notifications, the
// camera, microphone and screen, spell checking in text fields. The web view reports
// each request here and carries out the answer; which origin gets what is the program's
// decision (desktop/), not the backend's.
//
// Threads: every callback is called on the main thread, and every answer function and
// PageNotification method must be called there too.
// Ownership: the web view keeps a copy of PageFeatures for its whole life. A
// PageNotification stays usable as long as someone holds it; once the page or the web
// view is gone its methods do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::platform {

enum class PermissionKind {
  Notifications,
  Microphone,
  Camera,
  CameraAndMicrophone,
  Screen,
  Geolocation,
  Other,  // clipboard, media keys, pointer lock, storage access, device lists, ...
};

// Where a request's origin comes from. WebKit names the requesting document's origin for
// some requests (permission queries); for the others it names none, and the origin is
// that of the page shown in the web view's main frame. Such a request is still named
// RequestingFrame when the backend has made sure the page holds, and has held since it
// loaded, no document of another origin: then the main frame's origin is the asker's.
enum class OriginSource { RequestingFrame, MainFrame };

struct PermissionRequest {
  PermissionKind kind = PermissionKind::Other;
  std::string origin;  // serialized, "https://host[:port]"; "null" for an opaque origin
  OriginSource source = OriginSource::MainFrame;
  // Camera, microphone and screen requests named only by the main frame: whether the
  // page hands one of those devices (an iframe's allow="microphone" and the like) to a
  // frame of another origin, which may then be the one asking. True also when the page
  // could not be looked at.
  bool delegated_to_other_origin = false;
};

// A page's answer to navigator.permissions.query().
enum class PermissionState { Granted, Denied, Prompt };

// One notification a page asked to show (new Notification(...)).
class PageNotification {
 public:
  virtual ~PageNotification() = default;
  virtual uint64_t id() const = 0;
  virtual const std::string& title() const = 0;
  virtual const std::string& body() const = 0;
  virtual const std::string& tag() const = 0;
  // The user clicked it: the page sees its "click" event.
  virtual void clicked() = 0;
  // It left the desktop: the page sees its "close" event.
  virtual void closed() = 0;
  // The desktop took it and named it `desktop_id`.
  virtual void shown(uint32_t /*desktop_id*/) {}
};

struct PageFeatures {
  // Origins ("https://host[:port]") whose pages may show notifications without asking.
  // The engine checks the showing document's own origin against this list.
  std::vector<std::string> notification_origins;
  // A page shows a notification (the engine has checked the page's origin against
  // notification_origins). Nothing reaches the desktop unless this handler puts it there.
  std::function<void(std::shared_ptr<PageNotification> notification)> on_show_notification;
  // The page closed a notification it showed (notification.close(), or a newer one with
  // the same tag replaced it).
  std::function<void(uint64_t id)> on_notification_closed;
  // Any permission request. `answer` must be called exactly once, true to allow; the
  // request waits until then. Dropping `answer` uncalled denies it.
  std::function<void(const PermissionRequest& request, std::function<void(bool allow)> answer)>
      on_permission_request;
  // navigator.permissions.query(); `origin` is that of the asking document.
  std::function<PermissionState(PermissionKind kind, std::string_view origin)> on_permission_query;
  // Spell checking in text fields in these languages ("en_US", "de_DE"); none: off.
  std::vector<std::string> spelling_languages;
  // The engine's fake camera and microphone instead of real devices (tests only).
  bool mock_capture_devices = false;
};

}  // namespace quenlo::platform
