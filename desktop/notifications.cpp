/*
 * Carries page notifications to the desktop's notifier and routes clicks and closings back to the
 * page, keeping one list entry per notification from the request until either side ends it. A
 * request passes the token bucket, has its texts cut, and is listed before it is sent. The
 * desktop's id arrives later through a callback, so each entry is found by page id until then and
 * by desktop id afterwards. Closings, same-tag replacements and evictions that happen before the
 * answer are settled when it arrives.
 */
#include "desktop/notifications.h"

#include <algorithm>
#include <utility>

namespace quenlo::desktop {

// The bucket starts full. m_last reads the member m_clock, since the parameter has been moved
// from; this relies on m_clock being declared before m_last.
RateLimit::RateLimit(int burst, std::chrono::milliseconds refill, Clock clock)
    : m_burst(burst),
      m_refill(refill),
      m_clock(std::move(clock)),
      m_tokens(burst),
      m_last(m_clock()) {}

bool RateLimit::take() {
  const auto now = m_clock();
  if (now > m_last) {
    // Fractions of a token are kept, so frequent calls lose no time: with a 2000 ms refill, 500 ms
    // earns 0.25. The cap at m_burst stops a long pause from saving up more than one burst.
    const double earned = std::chrono::duration<double, std::milli>(now - m_last).count() /
                          static_cast<double>(m_refill.count());
    m_tokens = std::min<double>(m_burst, m_tokens + earned);
    m_last = now;
  }
  if (m_tokens < 1.0) {
    return false;
  }
  m_tokens -= 1.0;
  return true;
}

std::string cut_utf8(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  // text[end] is the first byte to be dropped. For "h\xC3\xA9llo" and a limit of 2 it is the
  // continuation byte A9, so end backs up to 1 and "h" remains.
  size_t end = max_bytes;
  // Back up over continuation bytes to the start of the sequence that did not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

NotificationCenter::NotificationCenter(platform::Notifier* notifier, NotificationIdentity identity,
                                       std::function<void(const std::string&)> bring_to_front,
                                       RateLimit::Clock clock)
    : m_notifier(notifier),
      m_identity(std::move(identity)),
      m_bring_to_front(std::move(bring_to_front)),
      m_limit(kBurst, kRefill, std::move(clock)) {
  if (m_notifier != nullptr) {
    m_notifier->set_handlers(
        [this](uint32_t id, const std::string& token) { activated(id, token); },
        [this](uint32_t id) { desktop_closed(id); });
  }
}

NotificationCenter::~NotificationCenter() {
  *m_alive = false;
  if (m_notifier != nullptr) {
    m_notifier->set_handlers(nullptr, nullptr);
  }
}

NotificationCenter::Entries::iterator NotificationCenter::find_page(uint64_t page_id) {
  return std::find_if(m_entries.begin(), m_entries.end(),
                      [&](const Entry& entry) { return entry.page->id() == page_id; });
}

NotificationCenter::Entries::iterator NotificationCenter::find_desktop(uint32_t desktop_id) {
  // Entries still waiting for an answer hold 0, so a lookup of 0 would match one of them.
  if (desktop_id == 0) {
    return m_entries.end();
  }
  return std::find_if(m_entries.begin(), m_entries.end(),
                      [&](const Entry& entry) { return entry.desktop_id == desktop_id; });
}

void NotificationCenter::show(std::shared_ptr<platform::PageNotification> notification) {
  if (!notification) {
    return;
  }
  // The budget is charged before the duplicate check, so a repeated page id costs a token too.
  if (m_notifier == nullptr || !m_limit.take() ||
      find_page(notification->id()) != m_entries.end()) {
    notification->closed();
    return;
  }
  platform::DesktopNotification desktop;
  desktop.app_name = m_identity.app_name;
  desktop.icon = m_identity.icon;
  desktop.app_id = m_identity.app_id;
  desktop.title = cut_utf8(notification->title(), kMaxTitleBytes);
  desktop.body = cut_utf8(notification->body(), kMaxBodyBytes);
  // The same tag replaces the notification on the desktop in place.
  if (!notification->tag().empty()) {
    auto same = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
      return !entry.withdraw_on_shown && entry.page->tag() == notification->tag();
    });
    if (same != m_entries.end() && same->desktop_id == 0) {
      // The desktop has not answered for the older one yet: the newer one takes its entry
      // and goes out as its replacement when the answer comes.
      auto replaced = std::exchange(same->page, std::move(notification));
      // Only the first page id is kept, because the outstanding callback carries it. If 1, 2 and 3
      // share a tag, this stays 1 while update holds just the content of 3.
      if (same->answering_for == 0) same->answering_for = replaced->id();
      same->update = std::move(desktop);
      replaced->closed();
      return;
    }
    if (same != m_entries.end()) {
      desktop.replaces = same->desktop_id;
      // Erasing the entry drops its reference, so this copy keeps the page notification alive for
      // closed().
      auto replaced = same->page;
      m_entries.erase(same);
      replaced->closed();
    }
  }
  if (m_entries.size() >= kMaxShown) {
    Entry oldest = std::move(m_entries.front());
    m_entries.pop_front();
    // Without an id there is nothing to withdraw yet; shown() does it when the late answer finds
    // no entry.
    if (oldest.desktop_id != 0) {
      m_notifier->withdraw(oldest.desktop_id);
    }
    oldest.page->closed();
  }
  const uint64_t page_id = notification->id();
  Entry entry;
  entry.page = std::move(notification);
  // Listed before sending, because the notifier may answer inside show() and shown() must find the
  // entry.
  m_entries.push_back(std::move(entry));
  m_notifier->show(desktop, [this, alive = m_alive, page_id](uint32_t desktop_id) {
    if (*alive) shown(page_id, desktop_id);
  });
}

void NotificationCenter::shown(uint64_t page_id, uint32_t desktop_id) {
  auto replacing = std::find_if(m_entries.begin(), m_entries.end(),
                                [&](const Entry& e) { return e.answering_for == page_id; });
  if (replacing != m_entries.end() && replacing->update) {
    // Cleared before the newer one is sent, so that its own answer, even an immediate one, takes
    // the ordinary path below.
    replacing->answering_for = 0;
    platform::DesktopNotification update = std::move(*replacing->update);
    replacing->update.reset();
    if (replacing->withdraw_on_shown) {
      // The newer one was closed meanwhile too: nothing of either stays.
      m_entries.erase(replacing);
      if (desktop_id != 0) m_notifier->withdraw(desktop_id);
      return;
    }
    // If the older one was refused this is 0, and the newer one goes out replacing nothing.
    update.replaces = desktop_id;
    const uint64_t newer = replacing->page->id();
    m_notifier->show(update, [this, alive = m_alive, newer](uint32_t id) {
      if (*alive) shown(newer, id);
    });
    return;
  }
  auto entry = find_page(page_id);
  if (entry == m_entries.end()) {
    // Dropped meanwhile (made room for newer ones): take it off the desktop again.
    if (desktop_id != 0) m_notifier->withdraw(desktop_id);
    return;
  }
  if (entry->withdraw_on_shown || desktop_id == 0) {
    auto page = entry->page;
    const bool by_page = entry->withdraw_on_shown;
    m_entries.erase(entry);
    if (desktop_id != 0) m_notifier->withdraw(desktop_id);
    if (!by_page) page->closed();  // the desktop refused it
    return;
  }
  entry->desktop_id = desktop_id;
  entry->page->shown(desktop_id);
}

void NotificationCenter::page_closed(uint64_t page_id) {
  auto entry = find_page(page_id);
  if (entry == m_entries.end()) {
    return;
  }
  if (entry->desktop_id == 0) {
    // The flagged entry stays listed until the answer, and show() skips it when matching tags.
    entry->withdraw_on_shown = true;
    return;
  }
  const uint32_t desktop_id = entry->desktop_id;
  m_entries.erase(entry);
  m_notifier->withdraw(desktop_id);
}

void NotificationCenter::activated(uint32_t desktop_id, const std::string& activation_token) {
  auto entry = find_desktop(desktop_id);
  if (entry == m_entries.end()) {
    return;
  }
  // Holds the page notification through the window callback, even if its entry is erased
  // meanwhile.
  auto page = entry->page;
  if (m_bring_to_front) m_bring_to_front(activation_token);
  page->clicked();
}

void NotificationCenter::desktop_closed(uint32_t desktop_id) {
  auto entry = find_desktop(desktop_id);
  if (entry == m_entries.end()) {
    return;
  }
  auto page = entry->page;
  m_entries.erase(entry);
  page->closed();
}

}  // namespace quenlo::desktop
