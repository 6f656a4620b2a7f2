/*
 * Decides what a page may use and keeps the user's answers per device, not per kind of request. A
 * request is judged by origin and kind first; only one judged Ask looks at the remembered answers,
 * and it queues if they leave it open or others are waiting. The request being asked about stays
 * at the front of the queue until its answer is stored, and is then answered from memory like
 * those behind it. Queries read the same answers without asking.
 */
#include "desktop/permissions.h"

#include <utility>

namespace quenlo::desktop {

using platform::PermissionKind;

Verdict judge(const platform::PermissionRequest& request, const service::ServiceOrigin& service) {
  if (!service.contains(std::string_view(request.origin))) {
    return Verdict::Deny;
  }
  switch (request.kind) {
    case PermissionKind::Notifications:
      return request.source == platform::OriginSource::RequestingFrame ? Verdict::Allow
                                                                       : Verdict::Deny;
    case PermissionKind::Microphone:
    case PermissionKind::Camera:
    case PermissionKind::CameraAndMicrophone:
    case PermissionKind::Screen:
    case PermissionKind::Geolocation:
      // Delegation matters only when the origin is the main frame's: one that names the requesting
      // frame itself is still asked about.
      return request.source == platform::OriginSource::MainFrame &&
                     request.delegated_to_other_origin
                 ? Verdict::Deny
                 : Verdict::Ask;
    case PermissionKind::Other:
      break;
  }
  return Verdict::Deny;
}

std::string question_for(PermissionKind kind, std::string_view app_name) {
  const std::string app(app_name);
  switch (kind) {
    case PermissionKind::Microphone:
      return "Allow " + app + " to use your microphone?";
    case PermissionKind::Camera:
      return "Allow " + app + " to use your camera?";
    case PermissionKind::CameraAndMicrophone:
      return "Allow " + app + " to use your camera and microphone?";
    case PermissionKind::Screen:
      return "Allow " + app + " to share your screen?";
    case PermissionKind::Notifications:
      return "Allow " + app + " to show notifications?";
    case PermissionKind::Geolocation:
      return "Allow " + app + " to use your location?";
    case PermissionKind::Other:
      break;
  }
  return "Allow " + app + " to use this feature?";
}

PermissionBroker::PermissionBroker(std::string app_name, service::ServiceOrigin service, Ask ask)
    : m_app_name(std::move(app_name)), m_service(std::move(service)), m_ask(std::move(ask)) {}

std::vector<PermissionBroker::Device> PermissionBroker::devices(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Microphone:
      return {Device::Microphone};
    case PermissionKind::Camera:
      return {Device::Camera};
    case PermissionKind::CameraAndMicrophone:
      return {Device::Camera, Device::Microphone};
    case PermissionKind::Screen:
      return {Device::Screen};
    case PermissionKind::Geolocation:
      return {Device::Location};
    default:
      return {};
  }
}

// Goes on past an unknown device, so a later denial still wins: camera unknown and microphone
// denied gives false for the pair. A kind without devices would read as true, so callers settle
// those kinds first.
std::optional<bool> PermissionBroker::remembered(PermissionKind kind) const {
  bool all_known = true;
  for (Device device : devices(kind)) {
    auto found = m_answers.find(device);
    if (found == m_answers.end()) {
      all_known = false;
    } else if (!found->second) {
      return false;
    }
  }
  if (!all_known) {
    return std::nullopt;
  }
  return true;
}

void PermissionBroker::request(const platform::PermissionRequest& request,
                               std::function<void(bool allow)> answer) {
  switch (judge(request, m_service)) {
    case Verdict::Allow:
      answer(true);
      return;
    case Verdict::Deny:
      answer(false);
      return;
    case Verdict::Ask:
      break;
  }
  // With others waiting, even a known answer takes its turn in the queue, which keeps answers in
  // the order of the requests.
  if (auto known = remembered(request.kind); known && m_queue.empty()) {
    answer(*known);
    return;
  }
  // The origin is not kept: it was judged above, and from here only the kind matters.
  m_queue.push_back({request.kind, std::move(answer)});
  ask_next();
}

void PermissionBroker::ask_next() {
  while (!m_asking && !m_queue.empty()) {
    // An answer given meanwhile may already decide the next request.
    if (auto known = remembered(m_queue.front().kind)) {
      // Taken off the queue before it is answered, since the answer may make a new request and so
      // change the queue or enter this loop again.
      Pending done = std::move(m_queue.front());
      m_queue.pop_front();
      done.answer(*known);
      continue;
    }
    // Ask only about the devices still unknown ("camera" when the microphone was
    // already allowed).
    std::vector<Device> unknown;
    for (Device device : devices(m_queue.front().kind)) {
      if (!m_answers.contains(device)) unknown.push_back(device);
    }
    PermissionKind asked = m_queue.front().kind;
    if (unknown.size() == 1) {
      asked = unknown[0] == Device::Microphone ? PermissionKind::Microphone
              : unknown[0] == Device::Camera   ? PermissionKind::Camera
              : unknown[0] == Device::Location ? PermissionKind::Geolocation
                                               : PermissionKind::Screen;
    }
    // Set before the call because the question may be answered before m_ask returns; set
    // afterwards, it would stay true with no question open and stall the queue.
    m_asking = true;
    m_ask(question_for(asked, m_app_name), [this, unknown](bool allow) {
      if (!m_asking) {
        return;  // answered twice
      }
      // Only the devices asked about are written, so earlier answers stand. One yes to "camera and
      // microphone" stores both.
      for (Device device : unknown) {
        m_answers[device] = allow;
      }
      // Cleared first, or the loop in ask_next would not run and the waiting requests, this one
      // included, would get no answer.
      m_asking = false;
      ask_next();
    });
  }
}

platform::PermissionState PermissionBroker::query(PermissionKind kind,
                                                  std::string_view origin) const {
  // Checked before the remembered answers, which carry no origin: a microphone allowed for the
  // service must still read as denied elsewhere.
  if (!m_service.contains(origin)) {
    return platform::PermissionState::Denied;
  }
  switch (kind) {
    case PermissionKind::Notifications:
      // The origin of a query is the asking document's own.
      return platform::PermissionState::Granted;
    case PermissionKind::Microphone:
    case PermissionKind::Camera:
    case PermissionKind::CameraAndMicrophone:
    case PermissionKind::Screen:
    case PermissionKind::Geolocation:
      // The engine reads a location permission that was never asked for as "prompt"
      // whatever the program answers here, so a request asks: what the page reads is
      // what its request gets.
      if (auto known = remembered(kind)) {
        return *known ? platform::PermissionState::Granted : platform::PermissionState::Denied;
      }
      return platform::PermissionState::Prompt;
    default:
      return platform::PermissionState::Denied;
  }
}

}  // namespace quenlo::desktop
