// URL patterns as the WHATWG URL Pattern Standard defines them
// (https://urlpattern.spec.whatwg.org/): "https://localhost/*", "/books/:id(\\d+)" against a
// base, or a set of per-component patterns. Each of the eight components (protocol,
// username, password, hostname, port, pathname, search, hash) is compiled to a regular
// expression; a URL matches when every component matches.
//
// The regular expressions are JavaScript's with the "v" flag, as the standard asks, matched
// by support/url_pattern_regexp in time linear in the URL's length (see there for what it
// refuses: lookaround, back-references, \p{...} and \q{...}). Components that are fixed
// text or a lone "*" are compared directly.
//
// Threads: a UrlPattern is immutable once created; any thread may call test() and exec()
// concurrently. Ownership: a UrlPattern owns its compiled components (shared between
// copies, never changed).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "support/url.h"

namespace quenlo::url {

// The standard's URLPatternInit dictionary: each member absent or a pattern (when
// constructing) or a value (when matching). `base_url` is a URL string.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
};

struct UrlPatternOptions {
  bool ignore_case = false;
};

// Why a pattern could not be built, or why an input could not be matched at all (the
// standard's TypeError). `message` is for people.
struct PatternError {
  std::string message;
};

// One component of a match: the component's input and each group's value, in the order the
// groups appear in the pattern (unnamed groups are named "0", "1", ...). A group that took
// part in no match (an optional group that was skipped) has no value.
struct UrlPatternComponentResult {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

class UrlPattern {
 public:
  // From a constructor string such as "https://example.com/*" with an optional base URL.
  [[nodiscard]] static tl::expected<UrlPattern, PatternError> create(
      std::string_view pattern, std::optional<std::string_view> base_url = std::nullopt,
      UrlPatternOptions options = {});
  // From per-component patterns; absent components match anything (unless a base URL
  // fills them in).
  [[nodiscard]] static tl::expected<UrlPattern, PatternError> create(
      const UrlPatternInit& init, UrlPatternOptions options = {});

  // Whether a parsed URL matches.
  bool test(const Url& url) const;
  // Whether a URL string (resolved against `base_url` when given) matches; a string that
  // does not parse never matches.
  bool test(std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
  // Whether component values match. Giving a base URL together with an init is an error,
  // as in the standard.
  tl::expected<bool, PatternError> test(
      const UrlPatternInit& input, std::optional<std::string_view> base_url = std::nullopt) const;

  // Like test(), but with the groups of each component; nothing when there is no match.
  std::optional<UrlPatternResult> exec(const Url& url) const;
  std::optional<UrlPatternResult> exec(
      std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
  tl::expected<std::optional<UrlPatternResult>, PatternError> exec(
      const UrlPatternInit& input, std::optional<std::string_view> base_url = std::nullopt) const;

  // The normalized pattern string of each component.
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;
  // Whether any component uses a custom regular expression group.
  bool has_regexp_groups() const;

  // Implementation detail: one compiled component.
  struct Component;

 private:
  UrlPattern() = default;
  std::shared_ptr<const Component> m_protocol, m_username, m_password, m_hostname, m_port,
      m_pathname, m_search, m_hash;
};

}  // namespace quenlo::url
