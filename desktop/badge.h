// The service's unread count: what the service's own page in the window says, through
// navigator.setAppBadge() / clearAppBadge() (the Badging API, which the engine does not
// carry: the program's page script provides it in the main frame) or through a title that
// begins with a count in parentheses ("(3) Inbox", the convention most services follow).
// The program shows the count on its launcher and in its tray menu.
// Badging API: https://w3c.github.io/badging/
//
// Only the service's own page in the main frame sets the count: every message and title
// is judged against the URL of the page the main frame shows at that moment, and the
// page script that carries badge calls runs in the main frame only, handing them to the
// program through an isolated script world no other frame can reach (the way the page
// bridge's fallback messages travel, bridge/scripts.h). A frame of another origin has
// no navigator.setAppBadge, cannot reach the main frame's document, and cannot change
// the window's title.
//
// Once the page has used the Badging API, its title no longer counts for the rest of the
// run: a page that sets the badge itself means what it sets, whatever its title says.
//
// Threads: main thread (BadgeState is not shared).
// Ownership: plain values; the scripts are returned as new strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/script_world.h"
#include "service/origin.h"

namespace quenlo::desktop {

// The page-side names: the DOM event the page script raises on the main frame's document,
// the isolated world and the script message handler of that world.
inline constexpr std::string_view kBadgeEvent = "quenlo-badge";
inline constexpr std::string_view kBadgeWorld = platform::kProgramWorld;
inline constexpr std::string_view kBadgeHandler = "quenloBadge";

// The largest count the Badging API accepts (2^53 - 1, JavaScript's largest safe integer).
inline constexpr int64_t kMaxBadgeCount = 9007199254740991;

struct Badge {
  enum class Kind {
    None,   // nothing to show
    Count,  // `count` (at least 1)
    Flag,   // setAppBadge() without a number: something new, no count
  };
  Kind kind = Kind::None;
  int64_t count = 0;

  friend bool operator==(const Badge&, const Badge&) = default;
};

// The count a title begins with: "(" 1 to 9 ASCII digits, optionally "+", ")" and then a
// space or the title's end. "(0) Inbox" is 0 (clears); "(99+) Chat" is 99. Nothing when
// the title does not begin that way.
std::optional<int64_t> count_in_title(std::string_view title);

// A message of the page script: "set:<n>" (1 <= n <= kMaxBadgeCount, decimal, no
// leading zero), "flag" or "clear". Nothing for anything else.
std::optional<Badge> parse_badge_message(std::string_view message);

// The page script (the page's own world, main frame, document start): defines
// navigator.setAppBadge and navigator.clearAppBadge, which check their argument as the
// Badging API does and raise kBadgeEvent with the message.
std::string badge_page_script();

// The unread count as the service's page last said it.
class BadgeState {
 public:
  explicit BadgeState(service::ServiceOrigin service);

  // The main frame's title changed while it showed `page_url`. An empty title (a page
  // that has none yet) changes nothing. True when the badge changed.
  bool title_changed(std::string_view page_url, std::string_view title);
  // A message from the page script while the main frame showed `page_url`. True when the
  // badge changed.
  bool message(std::string_view page_url, std::string_view message);

  const Badge& badge() const { return m_badge; }

 private:
  bool is_service_page(std::string_view page_url) const;
  bool set(Badge badge);

  service::ServiceOrigin m_service;
  Badge m_badge;
  bool m_api_used = false;
};

// The tray menu's line for a badge: "3 unread", "New activity"; empty for none.
std::string badge_label(const Badge& badge);

}  // namespace quenlo::desktop
