#include "support/ascii.h"

#include <gtest/gtest.h>

namespace quenlo::ascii {
namespace {

// Only A-Z fold: a comparison that folded other bytes would let a look-alike header name
// or a Unicode letter pass for an ASCII one.
TEST(Ascii, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"USER-AGENT", "User-Agent", true},
      {"%2E%2e", "%2e%2E", true},
      {"", "", true},
      {"Content-Type", "Content-Typ", false},
      {"a", "b", false},
      {"@", "`", false},                // 0x40 and 0x60: one bit apart, not letters
      {"[", "{", false},                // 0x5B and 0x7B
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: UTF-8 is compared as it is
      {"K", "\xe2\x84\xaa", false},     // the Kelvin sign is not K
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
  }
  EXPECT_EQ(to_lower('Q'), 'q');
  EXPECT_EQ(to_lower('q'), 'q');
  EXPECT_EQ(to_lower('\xc0'), '\xc0');
  static_assert(iequals("Host", "hOST"));
}

}  // namespace
}  // namespace quenlo::ascii
