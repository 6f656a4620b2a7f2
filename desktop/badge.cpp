/*
 * Reduces what a page says about unread items to a single stored Badge. Titles pass through
 * count_in_title and script messages through parse_badge_message; both routes end in
 * BadgeState::set, whose result tells the caller whether the value changed. The first accepted
 * message closes the title route, so the order in which the two arrive matters. badge_label turns
 * the stored value into text.
 */
#include "desktop/badge.h"

#include <utility>

namespace quenlo::desktop {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, at most `max_digits` of them, as a number.
std::optional<int64_t> decimal(std::string_view digits, size_t max_digits) {
  // The digit limit also keeps the sum below from overflowing: callers pass 9 or 16, and sixteen
  // nines still fit in int64_t. Empty input gives nothing rather than 0.
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The page script. `%%EVENT%%` is replaced by kBadgeEvent. The constructors and functions
// it needs are taken when it runs, at document start before any script of the page, so
// a page that replaces them later changes nothing here.
constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  const EVENT = '%%EVENT%%';
  const MAX = 9007199254740991;
  const CustomEventType = window.CustomEvent;
  const TypeErrorType = window.TypeError;
  const PromiseType = window.Promise;
  const resolve = PromiseType.resolve.bind(PromiseType);
  const reject = PromiseType.reject.bind(PromiseType);
  const dispatch = EventTarget.prototype.dispatchEvent;
  const finite = Number.isFinite;
  const trunc = Math.trunc;
  const doc = document;
  const send = (message) => {
    dispatch.call(doc, new CustomEventType(EVENT, { detail: message }));
  };
  // https://w3c.github.io/badging/#setappbadge-method: an absent argument sets a flag, 0
  // clears, anything else must be a whole number from 0 to 2^53 - 1 ([EnforceRange]
  // unsigned long long); a wrong one rejects with a TypeError.
  const methods = {
    setAppBadge() {
      try {
        const contents = arguments[0];
        if (contents === undefined) {
          send('flag');
          return resolve();
        }
        let n = +contents;
        if (!finite(n)) throw new TypeErrorType('The badge must be a finite number');
        n = trunc(n);
        if (n < 0 || n > MAX) throw new TypeErrorType('The badge is out of range');
        send(n === 0 ? 'clear' : 'set:' + n);
        return resolve();
      } catch (error) {
        return reject(error);
      }
    },
    clearAppBadge() {
      send('clear');
      return resolve();
    },
  };
  for (const name of ['setAppBadge', 'clearAppBadge']) {
    Object.defineProperty(Navigator.prototype, name, {
      value: methods[name], writable: true, enumerable: true, configurable: true,
    });
  }
})();)JS";

}  // namespace

std::optional<int64_t> count_in_title(std::string_view title) {
  // The size test comes first, so front() is not called on an empty title.
  if (title.size() < 3 || title.front() != '(') return std::nullopt;
  const size_t close = title.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  if (close + 1 < title.size() && title[close + 1] != ' ') return std::nullopt;
  // `close` is at least 1, since position 0 holds '(', so the subtraction cannot wrap. In "(99+)
  // Chat" it is 4: three characters, "99+", are taken and the next line leaves "99". Only one plus
  // is dropped, so "(9++)" fails in decimal().
  std::string_view digits = title.substr(1, close - 1);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  return decimal(digits, 9);
}

std::optional<Badge> parse_badge_message(std::string_view message) {
  if (message == "flag") return Badge{Badge::Kind::Flag, 0};
  if (message == "clear") return Badge{};
  constexpr std::string_view kSet = "set:";
  // substr clamps to the text's length, so a message shorter than the prefix compares unequal
  // instead of throwing.
  if (message.substr(0, kSet.size()) != kSet) return std::nullopt;
  const std::string_view digits = message.substr(kSet.size());
  // Refusing a leading zero turns away "set:0" as well as "set:007", which keeps a Count badge at
  // 1 or more.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  const auto count = decimal(digits, 16);
  // Sixteen digits can still exceed the limit: 9007199254740992 passes decimal() and is refused
  // here.
  if (!count || *count > kMaxBadgeCount) return std::nullopt;
  return Badge{Badge::Kind::Count, *count};
}

std::string badge_page_script() {
  std::string script(kPageScript);
  constexpr std::string_view kMarker = "%%EVENT%%";
  // Replaces one occurrence, so the script must hold the marker exactly once; without it,
  // replace() would throw. The name lands inside a single-quoted JavaScript string and so must not
  // contain a quote or backslash.
  script.replace(script.find(kMarker), kMarker.size(), kBadgeEvent);
  return script;
}

BadgeState::BadgeState(service::ServiceOrigin service) : m_service(std::move(service)) {}

bool BadgeState::is_service_page(std::string_view page_url) const {
  return m_service.contains(page_url);
}

bool BadgeState::set(Badge badge) {
  if (badge == m_badge) return false;
  m_badge = badge;
  return true;
}

bool BadgeState::title_changed(std::string_view page_url, std::string_view title) {
  // A page being replaced has no title for a moment; the count it showed stays until
  // the next page names its own.
  if (m_api_used || title.empty() || !is_service_page(page_url)) return false;
  // A title with no count and one with "(0)" both become 0, so "Inbox" after "(3) Inbox" clears
  // the badge.
  const int64_t count = count_in_title(title).value_or(0);
  return set(count > 0 ? Badge{Badge::Kind::Count, count} : Badge{});
}

bool BadgeState::message(std::string_view page_url, std::string_view message) {
  if (!is_service_page(page_url)) return false;
  const auto badge = parse_badge_message(message);
  if (!badge) return false;
  // Set only after the page and the message are both accepted, so a malformed message leaves
  // titles in use. It does not depend on set(): a "clear" that changes nothing still ends the
  // title route.
  m_api_used = true;
  return set(*badge);
}

std::string badge_label(const Badge& badge) {
  switch (badge.kind) {
    case Badge::Kind::Count:
      return std::to_string(badge.count) + " unread";
    case Badge::Kind::Flag:
      return "New activity";
    case Badge::Kind::None:
      break;
  }
  return {};
}

}  // namespace quenlo::desktop
