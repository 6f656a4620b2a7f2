/*
 * Answers whether a caller may run a command by walking a table of grants, and builds the table
 * the program uses. Both lookups share one walk that tests denials first, then the caller and
 * labels of each allowed entry; one lookup collects the entries, the other stops at the first.
 * Building goes from the service origin to a URL pattern, then to the table, and last to a shared
 * const authority, with a failure on the way handed up as an error.
 */
#include "bridge/authority.h"

#include <algorithm>
#include <utility>

namespace quenlo::bridge {

bool AccessContext::matches(const CallerContext& caller) const {
  if (kind != caller.kind) return false;
  if (kind == CallerContext::Kind::Local) return true;
  // A remote context without a pattern matches no caller, so an incomplete entry refuses instead
  // of admitting everyone.
  return pattern && pattern->test(std::string_view(caller.url));
}

namespace {

// An empty list matches no label, so an entry with neither window nor web-view patterns grants
// nothing.
bool label_matches(const std::vector<glob::Pattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const glob::Pattern& p) { return p.matches(label); });
}

// The allowed entries for `command` that admit this caller in these labels, in table
// order, each passed to `take` until it answers false; nothing when a denial for this
// caller wins (labels play no part in a denial).
template <class Take>
void each_grant(const AccessTable& table, std::string_view command, std::string_view window_label,
                std::string_view webview_label, const CallerContext& caller, Take take) {
  if (const auto denied = table.denied.find(command); denied != table.denied.end()) {
    // Only the context is compared here. A denial aimed at another caller leaves the allowed
    // entries in play.
    const bool any = std::any_of(denied->second.begin(), denied->second.end(),
                                 [&](const AccessEntry& e) { return e.context.matches(caller); });
    if (any) return;
  }
  const auto allowed = table.allowed.find(command);
  if (allowed == table.allowed.end()) return;
  for (const auto& entry : allowed->second) {
    if (!entry.context.matches(caller)) continue;
    // Either label is enough: an entry with the window pattern "main" and no web-view patterns
    // admits web view "other" inside window "main".
    if (label_matches(entry.webviews, webview_label) ||
        label_matches(entry.windows, window_label)) {
      if (!take(entry)) return;
    }
  }
}

}  // namespace

std::optional<std::vector<AccessEntry>> CommandAuthority::query(std::string_view command,
                                                                std::string_view window_label,
                                                                std::string_view webview_label,
                                                                const CallerContext& caller) const {
  std::lock_guard lock(m_mutex);
  std::vector<AccessEntry> matching;
  each_grant(m_table, command, window_label, webview_label, caller, [&](const AccessEntry& entry) {
    matching.push_back(entry);
    return true;
  });
  // A result that holds a value is never an empty list, so has_value() alone tells whether the
  // call is granted, in step with allows().
  if (matching.empty()) return std::nullopt;
  return matching;
}

bool CommandAuthority::allows(std::string_view command, std::string_view window_label,
                              std::string_view webview_label, const CallerContext& caller) const {
  std::lock_guard lock(m_mutex);
  bool found = false;
  each_grant(m_table, command, window_label, webview_label, caller, [&](const AccessEntry&) {
    found = true;
    // One grant settles the answer, so the walk ends here.
    return false;
  });
  return found;
}

std::string service_page_pattern(const service::ServiceOrigin& service) {
  // The host is written as a literal: the characters with a meaning in patterns are
  // escaped (the colons of an IPv6 address would otherwise start named groups).
  std::string pattern = "https://";
  for (const char c : service.host()) {
    // The backslash itself is in the set. Square brackets are not, so the host "[::1]" becomes
    // "[\:\:1]".
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  if (service.port()) pattern += ':' + std::to_string(*service.port());
  pattern += "/*";
  return pattern;
}

tl::expected<AccessTable, AuthorityError> build_access_table(
    const service::ServiceOrigin& service) {
  if (service.empty()) return tl::unexpected(AuthorityError{"the access table needs the service"});
  auto main_window = glob::Pattern::compile("main");
  if (!main_window) return tl::unexpected(AuthorityError{main_window.error().message});
  const std::string remote_source = service_page_pattern(service);
  auto remote = url::UrlPattern::create(remote_source);
  if (!remote) {
    return tl::unexpected(AuthorityError{"the page pattern " + remote_source +
                                         " does not compile: " + remote.error().message});
  }

  // Local pages first, then the service's pages when they are classified remote.
  std::vector<AccessEntry> entries;
  // The web-view list stays empty, so the window label alone decides for both entries.
  entries.push_back(AccessEntry{
      AccessContext{CallerContext::Kind::Local, std::nullopt}, {*main_window}, {}, std::nullopt});
  entries.push_back(AccessEntry{
      AccessContext{CallerContext::Kind::Remote, *remote}, {*main_window}, {}, std::nullopt});

  AccessTable table;
  table.allowed.emplace("plugin:window|internal_toggle_maximize", entries);
  // This is the last use of the list, so it can be moved. Moving it into the first key instead
  // would leave this one with no entries, and so refused.
  table.allowed.emplace("plugin:window|start_dragging", std::move(entries));
  table.own_commands_checked = false;
  return table;
}

tl::expected<std::shared_ptr<const CommandAuthority>, AuthorityError> build_command_authority(
    const service::ServiceOrigin& service) {
  auto table = build_access_table(service);
  if (!table) return tl::unexpected(std::move(table.error()));
  return std::make_shared<const CommandAuthority>(std::move(*table));
}

}  // namespace quenlo::bridge
