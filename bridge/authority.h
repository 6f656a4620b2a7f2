// The command authority: decides whether a page may call a command, from an access
// table built once at start-up. In this program exactly two commands are granted, both
// of the "window" module ("start_dragging" and "internal_toggle_maximize"), to the
// service's pages in the window "main"; every other key is refused.
//
// Threads: a CommandAuthority is created on one thread and then shared; query() may be
// called from any thread and takes the authority's lock for the lookup. Nothing changes
// the table after creation. Query results are copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "service/origin.h"
#include "support/glob.h"
#include "support/url_pattern.h"

namespace quenlo::bridge {

// Where a calling page comes from: one of the program's own pages, or any other page
// with its URL.
struct CallerContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // Remote only

  static CallerContext local() { return {Kind::Local, {}}; }
  static CallerContext remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

// The caller side of an access entry: local pages, or remote pages whose URL matches a
// URL pattern.
struct AccessContext {
  CallerContext::Kind kind = CallerContext::Kind::Local;
  std::optional<url::UrlPattern> pattern;  // Remote only

  bool matches(const CallerContext& caller) const;
};

// One way in which a command is granted.
struct AccessEntry {
  AccessContext context;
  std::vector<glob::Pattern> windows;   // matched against the calling page's window label
  std::vector<glob::Pattern> webviews;  // matched against the calling web view's label
  std::optional<uint64_t> scope_id;     // key into AccessTable::command_scopes
};

// The allowed and denied scope values of one grant.
struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct AccessTable {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;  // by command key
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
  std::map<uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;  // by module name
  // Whether commands outside any module (keys without "plugin:") are subject to the table.
  bool own_commands_checked = false;
};

struct AuthorityError {
  std::string message;
};

class CommandAuthority {
 public:
  explicit CommandAuthority(AccessTable table) : m_table(std::move(table)) {}
  CommandAuthority(const CommandAuthority&) = delete;
  CommandAuthority& operator=(const CommandAuthority&) = delete;

  // The entries that allow `command` for this caller, in table order; nothing when the
  // call is refused (denied for this caller, or no allowed entry matches).
  std::optional<std::vector<AccessEntry>> query(std::string_view command,
                                                std::string_view window_label,
                                                std::string_view webview_label,
                                                const CallerContext& caller) const;

  // Whether query() would find any entry: the same rules, answered without copying the
  // entries (the check every page call makes).
  bool allows(std::string_view command, std::string_view window_label,
              std::string_view webview_label, const CallerContext& caller) const;

  bool own_commands_checked() const { return m_table.own_commands_checked; }

 private:
  mutable std::mutex m_mutex;  // held for each lookup
  const AccessTable m_table;
};

// The pattern that admits the service's pages as remote callers: "https://" + the host
// (its pattern characters escaped) + ":" + port when the service does not use the default
// port (a constructor-string pattern without a port matches only the default port) +
// "/*". It admits exactly the URLs the service's origin contains.
std::string service_page_pattern(const service::ServiceOrigin& service);

// The program's table: "plugin:window|internal_toggle_maximize" and
// "plugin:window|start_dragging", each granted to local pages and to remote pages of the
// service, in the window "main". Fails when a pattern does not compile, which start-up
// treats as fatal.
tl::expected<AccessTable, AuthorityError> build_access_table(const service::ServiceOrigin& service);

// The authority for the service at that origin.
tl::expected<std::shared_ptr<const CommandAuthority>, AuthorityError> build_command_authority(
    const service::ServiceOrigin& service);

}  // namespace quenlo::bridge
