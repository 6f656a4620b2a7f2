#include "support/url_pattern_regexp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::url {
namespace {

// The groups of a match as text ("<unset>" for a group that took part in no match), or
// "<no match>".
std::string run(const Regexp& r, std::string_view input) {
  const auto m = r.match(input);
  if (!m) return "<no match>";
  std::string out;
  for (size_t i = 0; i < m->size(); ++i) {
    const Regexp::Capture& c = (*m)[i];
    if (i > 0) out += "|";
    out += c ? std::string(input.substr(c->first, c->second - c->first)) : "<unset>";
  }
  return out;
}

// Each row is what JavaScript's RegExp with the "v" flag gives for
// new RegExp(source, ignore_case ? "vi" : "v").exec(input) anchored at both ends. A matcher
// that takes the longest instead of the highest-priority way, keeps a repeated group's
// capture from an earlier repetition, lets an optional group match nothing, or reads the
// class set operators as plain characters fails here.
TEST(UrlPatternRegexpTest, MatchesAsJavaScriptDoes) {
  struct Case {
    const char* name;
    std::u32string_view source;
    bool ignore_case;
    std::string_view input;
    std::string_view groups;  // as run() prints them
  };
  const Case cases[] = {
      {"greedy first", U"^(a*)(a*)$", false, "aaa", "aaa|"},
      {"lazy first", U"^(a*?)(a*)$", false, "aaa", "|aaa"},
      {"alternatives in order", U"^(a|ab)(c|bcd)?(d*)$", false, "abcd", "a|bcd|"},
      {"segment wildcard", U"^\\/([^\\/]+?)(?:\\/(.*))?$", false, "/books/42/x", "books|42/x"},
      {"optional group that can only match empty stays unset", U"^(.*)(.*)?$", false, "foobar",
       "foobar|<unset>"},
      {"repeated group cleared each time", U"^(?:(a)|b)+$", false, "ab", "<unset>"},
      {"counted", U"^(\\d+)-(\\d{2,3})$", false, "12-345", "12|345"},
      {"counted, too many", U"^(\\d+)-(\\d{2,3})$", false, "12-3456", "<no match>"},
      {"named group captures", U"^(?<year>\\d{4})-(\\d\\d)$", false, "2024-05", "2024|05"},
      {"class subtraction keeps", U"^[[a-z]--a]$", false, "b", ""},
      {"class subtraction removes", U"^[[a-z]--a]$", false, "a", "<no match>"},
      {"class intersection keeps", U"^[\\d&&[0-1]]$", false, "1", ""},
      {"class intersection removes", U"^[\\d&&[0-1]]$", false, "2", "<no match>"},
      {"negated class", U"^[^\\/]+$", false, "a/b", "<no match>"},
      {"empty negated class is anything", U"^[^]$", false, "\n", ""},
      {"dot is not a line terminator", U"^.$", false, "\n", "<no match>"},
      {"dot is a code point", U"^.$", false, "\xF0\x9F\x98\x80", ""},
      {"code point escape", U"^\\u{1F600}$", false, "\xF0\x9F\x98\x80", ""},
      {"surrogate pair escape", U"^\\uD83D\\uDE00$", false, "\xF0\x9F\x98\x80", ""},
      {"word boundaries", U"^\\bfoo\\b\\.\\Bx$", false, "foo.x", "<no match>"},
      {"word boundary between words", U"^a\\b-\\bb$", false, "a-b", ""},
      {"ignore case letter", U"^K$", true, "k", ""},
      {"ignore case Kelvin sign", U"^k$", true, "\xE2\x84\xAA", ""},
      {"ignore case negated class", U"^[^a]$", true, "A", "<no match>"},
      {"case matters without i", U"^K$", false, "k", "<no match>"},
      {"overlong NUL reads as two U+FFFD", U"^\\uFFFD{2}$", false, "\xC0\x80", ""},
      {"surrogate bytes read as three U+FFFD", U"^\\uFFFD{3}$", false, "\xED\xA0\x80", ""},
      {"escaped syntax characters", U"^\\(\\)\\[\\]\\{\\}\\|\\/\\.\\*\\+\\?\\^\\$\\\\$", false,
       "()[]{}|/.*+?^$\\", ""},
      {"class escapes of v", U"^[\\-\\&\\!\\b]+$", false, "-&!\b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Regexp::compile(c.source, c.ignore_case);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(run(*r, c.input), c.groups);
  }
}

// Patterns a backtracking matcher takes exponential time (or one stack frame per character)
// over: each must simply answer.
TEST(UrlPatternRegexpTest, HostileInputsAnswer) {
  const std::string many_a(100000, 'a');
  struct Case {
    std::u32string_view source;
    std::string input;
    bool matches;
  };
  const Case cases[] = {
      {U"^(a*)*$", many_a + "b", false},
      {U"^(?:a|a)*$", many_a + "b", false},
      {U"^(?:a|aa)+$", many_a, true},
      {U"^(.*)(.*)(.*)x$", many_a, false},
      {U"^\\/([^\\/]+?)(?:\\/(.*))?$", "/" + many_a + "/" + many_a, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source.begin(), c.source.end()));
    auto r = Regexp::compile(c.source);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->match(c.input).has_value(), c.matches);
  }
}

// What JavaScript refuses with the "v" flag, and what this matcher refuses rather than match
// differently, both give an error, never a pattern that matches something else.
TEST(UrlPatternRegexpTest, RefusesWithAMessage) {
  constexpr std::u32string_view kSources[] = {
      U"(?=a)",     U"(?!a)",      U"(?<=a)",
      U"(?<!a)",    U"(a)\\1",     U"(?<x>a)\\k<x>",
      U"\\p{L}",    U"[\\q{abc}]", U"(?i:a)",
      U"a{2,1}",    U"a{1001}",    U"*",
      U"a**",       U"^*",         U"[a-]",
      U"[(]",       U"[a&&&b]",    U"[a-z&&b]",
      U"[a&&b--c]", U"[ab&&c]",    U"]",
      U"}",         U"(",          U")",
      U"[a",        U"(?<1x>a)",   U"(?<x>a)(?<x>b)",
      U"\\m",       U"\\-",        U"\\c1",
      U"\\x1",      U"\\u12",      U"[z-a]",
      U"\\",        U"[a--]",      U"a{",
      U"[!!]",      U"\\01",
  };
  for (std::u32string_view source : kSources) {
    SCOPED_TRACE(std::string(source.begin(), source.end()));
    auto r = Regexp::compile(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace quenlo::url
