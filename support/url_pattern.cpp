#include "support/url_pattern.h"

namespace quenlo::url {

struct UrlPattern::Component {
  std::string pattern;
};

tl::expected<UrlPattern, PatternError> UrlPattern::create(std::string_view,
                                                          std::optional<std::string_view>,
                                                          UrlPatternOptions) {
  return tl::unexpected(PatternError{"URL patterns are not available yet"});
}

tl::expected<UrlPattern, PatternError> UrlPattern::create(const UrlPatternInit&,
                                                          UrlPatternOptions) {
  return tl::unexpected(PatternError{"URL patterns are not available yet"});
}

bool UrlPattern::test(const Url&) const { return false; }
bool UrlPattern::test(std::string_view, std::optional<std::string_view>) const { return false; }
tl::expected<bool, PatternError> UrlPattern::test(const UrlPatternInit&,
                                                  std::optional<std::string_view>) const {
  return false;
}
std::optional<UrlPatternResult> UrlPattern::exec(const Url&) const { return std::nullopt; }
std::optional<UrlPatternResult> UrlPattern::exec(std::string_view,
                                                 std::optional<std::string_view>) const {
  return std::nullopt;
}
tl::expected<std::optional<UrlPatternResult>, PatternError> UrlPattern::exec(
    const UrlPatternInit&, std::optional<std::string_view>) const {
  return std::nullopt;
}

const std::string& UrlPattern::protocol() const { return m_protocol->pattern; }
const std::string& UrlPattern::username() const { return m_username->pattern; }
const std::string& UrlPattern::password() const { return m_password->pattern; }
const std::string& UrlPattern::hostname() const { return m_hostname->pattern; }
const std::string& UrlPattern::port() const { return m_port->pattern; }
const std::string& UrlPattern::pathname() const { return m_pathname->pattern; }
const std::string& UrlPattern::search() const { return m_search->pattern; }
const std::string& UrlPattern::hash() const { return m_hash->pattern; }
bool UrlPattern::has_regexp_groups() const { return false; }

}  // namespace quenlo::url
