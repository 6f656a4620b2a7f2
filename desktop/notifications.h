// The service's web notifications on the desktop: each one a page shows goes to the
// desktop's notification service with the program's name and icon; a click brings the
// main window forward and tells the page; a notification the page closes leaves the
// desktop, and one the desktop closes is closed for the page.
//
// A page that sends notifications faster than a person can read them is held to a
// budget: kBurst notifications at once, then one more every kRefill. Notifications over
// the budget never reach the desktop; the page sees them closed at once. A notification
// whose tag matches one still on the desktop replaces it in place rather than adding a
// second. At most kMaxShown notifications are kept; the oldest is withdrawn to make room.
//
// Threads: main thread only.
// Ownership: the center holds every page notification until the page or the desktop
// closes it; it must outlive the notifier's handlers (the program keeps both for the
// whole run).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/notifier.h"
#include "platform/page_features.h"

namespace quenlo::desktop {

inline constexpr int kBurst = 5;
inline constexpr std::chrono::milliseconds kRefill{2000};
inline constexpr size_t kMaxShown = 50;
// Longer texts are cut (at a character boundary): a notification is not a document.
inline constexpr size_t kMaxTitleBytes = 256;
inline constexpr size_t kMaxBodyBytes = 2048;

// A token bucket: `burst` at once, one more every `refill`.
class RateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimit(int burst, std::chrono::milliseconds refill, Clock clock);
  // True (and one token spent) when one more may pass now.
  bool take();

 private:
  int m_burst;
  std::chrono::milliseconds m_refill;
  Clock m_clock;
  double m_tokens;
  std::chrono::steady_clock::time_point m_last;
};

// `text` cut to at most `max_bytes` without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, size_t max_bytes);

struct NotificationIdentity {
  std::string app_name;  // "Quenlo"
  std::string icon;      // the icon theme's name for the program's icon
  std::string app_id;    // the desktop entry's id
};

class NotificationCenter {
 public:
  // `notifier` may be null (no notification service): notifications are then closed for
  // the page at once. `bring_to_front` shows and focuses the main window, with the
  // desktop's activation token for the click (empty when it sent none).
  NotificationCenter(platform::Notifier* notifier, NotificationIdentity identity,
                     std::function<void(const std::string& activation_token)> bring_to_front,
                     RateLimit::Clock clock);
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The web view's handlers.
  void show(std::shared_ptr<platform::PageNotification> notification);
  void page_closed(uint64_t page_id);

  // The notifier's handlers.
  void activated(uint32_t desktop_id, const std::string& activation_token = {});
  void desktop_closed(uint32_t desktop_id);

  // Notifications on the desktop or on their way there.
  size_t tracked() const { return m_entries.size(); }

 private:
  struct Entry {
    std::shared_ptr<platform::PageNotification> page;
    uint32_t desktop_id = 0;         // 0 until the desktop has answered
    bool withdraw_on_shown = false;  // the page closed it before the desktop answered
    // A newer notification with the tag took this entry's place while the desktop had not
    // yet answered for the older one (this page id): its content waits here and replaces
    // the older one once the desktop has said which one that is.
    uint64_t answering_for = 0;
    std::optional<platform::DesktopNotification> update;
  };
  using Entries = std::list<Entry>;
  Entries::iterator find_page(uint64_t page_id);
  Entries::iterator find_desktop(uint32_t desktop_id);
  void shown(uint64_t page_id, uint32_t desktop_id);

  platform::Notifier* m_notifier;
  NotificationIdentity m_identity;
  std::function<void(const std::string&)> m_bring_to_front;
  RateLimit m_limit;
  Entries m_entries;  // oldest first
  // Replies that arrive after the center is gone find this false.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace quenlo::desktop
