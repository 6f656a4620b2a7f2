// Which page may use what: notifications, the camera, the microphone and the screen for
// the service's own pages only, after the user said yes where a question is due; every
// other origin and every other kind of permission is denied.
//
// Threads: main thread only (PermissionBroker asks and answers on the main thread).
// Ownership: PermissionBroker keeps the answers it was given for as long as it lives (the
// program keeps one for the whole run) and every request until it is answered.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_features.h"
#include "service/origin.h"

namespace quenlo::desktop {

enum class Verdict { Allow, Deny, Ask };

// The rule for one request:
// - an origin the service's does not contain (ServiceOrigin::contains: an http page,
//   another port of the service host, an opaque origin): Deny;
// - notifications: Allow when the origin is that of the requesting frame (a service page
//   that asks gets "granted", as the engine already says it has); a request whose origin
//   is only the main frame's may come from a frame of another origin inside it: Deny;
// - camera, microphone, both, screen, the location: Ask, unless the origin is only the
//   main frame's and the page hands any of those to a frame of another origin (the
//   request may be that frame's): then Deny;
// - every other kind: Deny.
Verdict judge(const platform::PermissionRequest& request, const service::ServiceOrigin& service);

// The question for a request that is asked ("Allow Quenlo to use your microphone?").
std::string question_for(platform::PermissionKind kind, std::string_view app_name);

// The user's answers for this run, and the queue of requests waiting for a question.
class PermissionBroker {
 public:
  // Shows `question` and calls `answered` once with the user's answer (false for "Deny"
  // and for a closed question).
  using Ask = std::function<void(std::string question, std::function<void(bool allow)> answered)>;

  // `app_name` is the name the questions use; `service` is whose pages may ask.
  PermissionBroker(std::string app_name, service::ServiceOrigin service, Ask ask);

  // The service's serialized origin; empty for no service.
  const std::string& origin() const { return m_service.serialized(); }

  // Answers at once when the rule or an earlier answer decides; otherwise queues the
  // request and asks, one question at a time, in the order requests came.
  void request(const platform::PermissionRequest& request, std::function<void(bool allow)> answer);
  // navigator.permissions.query() for `origin`.
  platform::PermissionState query(platform::PermissionKind kind, std::string_view origin) const;

  size_t waiting() const { return m_queue.size(); }
  bool asking() const { return m_asking; }

 private:
  enum class Device { Microphone, Camera, Screen, Location };
  struct Pending {
    platform::PermissionKind kind;
    std::function<void(bool)> answer;
  };
  // The devices a kind needs.
  static std::vector<Device> devices(platform::PermissionKind kind);
  // The remembered answer for every device of `kind`: false if any was denied, true if
  // all were allowed, nothing while one is still unknown.
  std::optional<bool> remembered(platform::PermissionKind kind) const;
  void ask_next();

  std::string m_app_name;
  service::ServiceOrigin m_service;
  Ask m_ask;
  std::map<Device, bool> m_answers;
  std::deque<Pending> m_queue;
  bool m_asking = false;
};

}  // namespace quenlo::desktop
