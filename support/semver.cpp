/*
 * Turns version text into a Version or a worded ParseError, turns a Version back into text, and
 * orders two versions. Parsing first cuts the text into core, pre-release and build parts, then
 * checks each part with the helpers, and the first failure ends it. Comparison goes from the three
 * numbers to the pre-release list to the build list and stops at the first difference. Identifiers
 * stay strings throughout, so a numeric one may be longer than any integer type holds.
 */
#include "support/semver.h"

#include <algorithm>
#include <charconv>

namespace quenlo::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Explicit ASCII ranges keep the result independent of the locale and reject the bytes of
// non-ASCII letters.
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// The empty check is needed because all_of is true for an empty range.
bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

// The result converts to the return type of each parser here, whatever its value type, so they can
// all return it directly.
tl::unexpected<ParseError> fail(std::string message) {
  return tl::unexpected(ParseError{std::move(message)});
}

// https://semver.org/#spec-item-2: a non-negative integer without leading zeros.
tl::expected<uint64_t, ParseError> parse_number(std::string_view text, const char* what) {
  if (text.empty()) return fail(std::string("empty ") + what + " version number");
  if (!is_numeric(text))
    return fail(std::string("invalid character in ") + what + " version number");
  if (text.size() > 1 && text[0] == '0') {
    return fail(std::string("invalid leading zero in ") + what + " version number");
  }
  uint64_t value = 0;
  // Only digits get this far, so the one failure left is overflow: 18446744073709551615 still
  // fits, one more does not.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(std::string(what) + " version number is too large");
  }
  return value;
}

// https://semver.org/#spec-item-9 and #spec-item-10: dot-separated, non-empty
// identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading zeros.
tl::expected<std::vector<std::string>, ParseError> parse_identifiers(std::string_view text,
                                                                     bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> ids;
  size_t start = 0;
  while (true) {
    // After a trailing dot, as in "rc.", start equals the text's size: find gives npos and substr
    // an empty view, so the next pass reports an empty identifier.
    size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return fail(std::string("empty identifier in ") + what);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return fail(std::string("invalid character in ") + what);
    }
    // "0" passes and "01" fails; "01a" passes because it is not numeric. Build identifiers skip
    // this check.
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return fail("invalid leading zero in pre-release identifier");
    }
    ids.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ids;
}

// Numeric identifiers of any length, compared by value: strip leading zeros, then the
// longer digit string is the larger number.
std::strong_ordering compare_numeric_value(std::string_view a, std::string_view b) {
  // A string of zeros becomes empty, so "0" and "00" compare equal.
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  };
  std::string_view sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  // At equal length, character order is numeric order. Without the length test above, "10" would
  // sort before "9".
  return sa.compare(sb) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool build) {
  bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) {
    auto by_value = compare_numeric_value(a, b);
    if (by_value != 0 || !build) return by_value;
    // Build metadata keeps leading zeros: at equal value, more digits rank higher.
    return a.size() <=> b.size();
  }
  // A numeric identifier ranks below one with a letter or hyphen: "99" comes before "1a".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The first differing pair decides; if the shared part is equal, the longer list ranks higher. So
// "alpha.2" < "alpha.10" < "alpha.10.1".
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, bool build) {
  size_t shared = std::min(a.size(), b.size());
  for (size_t i = 0; i < shared; ++i) {
    auto c = compare_identifier(a[i], b[i], build);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  // An empty list adds nothing, not even its lead character; {"rc", "1"} with '-' gives "-rc.1".
  auto join = [&out](char lead, const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  join('-', pre_release);
  join('+', build);
  return out;
}

// https://semver.org/#backusnaur-form-grammar-for-valid-semver-versions
tl::expected<Version, ParseError> parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  Version v;
  // The build part starts at the first "+"; the pre-release part at the first "-"
  // before it (later "-" characters belong to identifiers).
  std::string_view core = text;
  std::string_view build;
  std::string_view pre;
  bool has_build = false, has_pre = false;
  // The "+" must be cut off before "-" is looked for: in "1.2.3+a-b" the hyphen belongs to the
  // build part. The flags record that a separator was there, so "1.2.3-" fails on an empty
  // identifier instead of passing as "1.2.3".
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  size_t dot1 = core.find('.');
  if (dot1 == std::string_view::npos)
    return fail("unexpected end of input while parsing minor version number");
  size_t dot2 = core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos)
    return fail("unexpected end of input while parsing patch version number");
  auto major = parse_number(core.substr(0, dot1), "major");
  if (!major) return tl::unexpected(major.error());
  auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
  if (!minor) return tl::unexpected(minor.error());
  auto patch = parse_number(core.substr(dot2 + 1), "patch");
  if (!patch) return tl::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return tl::unexpected(ids.error());
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return tl::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  // https://semver.org/#spec-item-11
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above one with it.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // With build false, equal numeric values tie whatever their leading zeros, and the decision
  // passes on to the build lists.
  if (auto c = compare_lists(a.pre_release, b.pre_release, false); c != 0) return c;
  // The tie-break SemVer leaves out: a version without build metadata ranks below one
  // with it, then identifiers in order.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // With build true, "1.0.0+01" ranks above "1.0.0+1", so versions whose build texts differ do not
  // compare equal.
  return compare_lists(a.build, b.build, true);
}

}  // namespace quenlo::semver
