#include "support/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::glob {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool expected;
};

// Each row would catch a matcher that is too lenient (a prefix or substring match, case
// folding, "?" eating bytes instead of characters) or too strict (a star that cannot be
// empty, a class that ignores ranges or negation).
constexpr Case kCases[] = {
    {"main", "main", true},
    {"main", "mainx", false},
    {"main", "xmain", false},
    {"main", "Main", false},
    {"main", "", false},
    {"", "", true},
    {"", "a", false},
    {"*", "", true},
    {"*", "anything/at all", true},
    {"main-*", "main-", true},
    {"main-*", "main-2", true},
    {"main-*", "main", false},
    {"*-tool", "left-tool", true},
    {"*a*b*", "xxaxxbxx", true},
    {"*a*b*", "xxbxxaxx", false},
    {"a**b", "ab", true},
    {"?", "a", true},
    {"?", "", false},
    {"?", "ab", false},
    {"?", "\xC3\xA9", true},  // one character, two bytes
    {"??", "\xC3\xA9", false},
    {"win[0-9]", "win7", true},
    {"win[0-9]", "winx", false},
    {"win[!0-9]", "winx", true},
    {"win[^0-9]", "win7", false},
    {"[]]", "]", true},
    {"[a-]", "-", true},
    {"\\*", "*", true},
    {"\\*", "x", false},
    {"a\\?", "a?", true},
    {"a\\?", "ab", false},
    {"*.*.*", "a.b.c", true},
    {"*.*.*", "a.b", false},
};

TEST(GlobPattern, MatchesWholeTextAsShellGlobsDo) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("pattern \"") + c.pattern + "\" text \"" + c.text + "\"");
    auto pattern = Pattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error().message;
    EXPECT_EQ(pattern->matches(c.text), c.expected);
  }
}

TEST(GlobPattern, RejectsMalformedPatterns) {
  for (const char* bad : {"[abc", "win[", "[!", "trailing\\", "[z-a]"}) {
    SCOPED_TRACE(bad);
    auto pattern = Pattern::compile(bad);
    ASSERT_FALSE(pattern.has_value());
    EXPECT_NE(pattern.error().message.find(bad), std::string::npos);
  }
}

// A naive recursive matcher takes exponential time on many stars against a near-miss; this
// one must answer at once (and without recursion, so a long label cannot exhaust the stack).
TEST(GlobPattern, ManyStarsAgainstLongNearMissText) {
  auto pattern = Pattern::compile("*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_FALSE(pattern->matches(std::string(100000, 'a')));
  EXPECT_TRUE(pattern->matches(std::string(100000, 'a') + "b"));
}

TEST(GlobPattern, InvalidUtf8ByteCountsAsOneCharacter) {
  auto pattern = Pattern::compile("a?b");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_TRUE(
      pattern->matches("a\xFF"
                       "b"));
  EXPECT_FALSE(
      pattern->matches("a\xFF\xFF"
                       "b"));
}

}  // namespace
}  // namespace quenlo::glob
