/*
 * Checks version parsing, text output and ranking with tables of literal versions, so a new case
 * is one more row. Accepted texts go through must_parse, then their fields or their order are
 * checked; rejected texts go straight to parse, since failure is the expected result there. Each
 * loop traces its row, so a failure names the version that caused it.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

namespace quenlo::semver {
namespace {

// Uses EXPECT because ASSERT returns without a value and so can't be used in a function that
// returns one. A failed parse is recorded and yields 0.0.0, and the caller carries on with that.
Version must_parse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : Version{};
}

TEST(SemverParse, CanonicalFormRoundTrips) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    size_t pre, build;
  };
  // Only the first hyphen opens the pre-release: "alpha-1.x-y" is two identifiers and
  // "build.007.z-z" three. The last row holds the largest uint64_t.
  constexpr Case kCases[] = {
      {"1.2.0", 1, 2, 0, 0, 0},
      {"0.0.0", 0, 0, 0, 0, 0},
      {"1.3.0-rc.1", 1, 3, 0, 2, 0},
      {"1.2.0+5", 1, 2, 0, 0, 1},
      {"1.0.0-alpha-1.x-y+build.007.z-z", 1, 0, 0, 2, 3},
      {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Version v = must_parse(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.pre_release.size(), c.pre);
    EXPECT_EQ(v.build.size(), c.build);
    EXPECT_EQ(v.to_string(), c.text);
  }
}

TEST(SemverParse, RejectsWhatSemverForbids) {
  // The last entry is one above the largest uint64_t, so it must fail rather than wrap to 0.
  constexpr const char* kBad[] = {
      "",           "1.3",
      "1",          "v1.2.0",
      "1.2.0 ",     " 1.2.0",
      "01.2.0",     "1.02.0",
      "1.2.00",     "1.2.0-",
      "1.2.0+",     "1.2.0-01",
      "1.2.0-a..b", "1.2.0+a..b",
      "1.2.0-é",    "1.2.0+a_b",
      "1.2.x",      "1..0",
      "1.2.0.4",    "-1.2.0",
      "1.2.-0",     "18446744073709551616.0.0",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    // ASSERT leaves the test here, because the next line may read error() only when there is no
    // value.
    ASSERT_FALSE(v.has_value()) << v->to_string();
    EXPECT_FALSE(v.error().message.empty());
  }
  // Leading zeros are legal in build metadata.
  EXPECT_TRUE(parse("1.2.0+007").has_value());
}

// Each row: `lower` ranks strictly below `higher`. Checked both ways round so an
// ordering that is not antisymmetric is caught.
TEST(SemverRank, Table) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Numeric identifiers rank by value: as text, "11" would sort below "2". The row of long nines
  // exceeds uint64_t, so ranking can't depend on converting to it.
  constexpr Case kCases[] = {
      {"1.2.0", "1.3.0"},
      {"1.2.9", "1.10.0"},
      {"9.9.9", "10.0.0"},
      {"1.2.0-beta.2", "1.2.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"},
      {"1.0.0-Z", "1.0.0-a"},  // ASCII order: upper case first
      // Build metadata decides only when everything else is equal.
      {"1.2.0", "1.2.0+1"},
      {"1.2.0+1", "1.2.0+2"},
      {"1.2.0+2", "1.2.0+10"},
      {"1.2.0+1", "1.2.0+01"},   // equal value, more digits higher
      {"1.2.0+9", "1.2.0+010"},  // value first, then digit count
      {"1.2.0+99", "1.2.0+a"},   // numeric below alphanumeric
      {"1.2.0+a", "1.2.0+a.1"},
      {"1.2.0+a.b", "1.2.0+b"},
      {"1.2.0-rc.1+zzz", "1.2.0-rc.2+aaa"},
      {"1.2.0-rc.1+9", "1.2.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
    Version lo = must_parse(c.lower), hi = must_parse(c.higher);
    EXPECT_TRUE(compare(lo, hi) < 0);
    EXPECT_TRUE(compare(hi, lo) > 0);
    EXPECT_FALSE(lo == hi);
  }
}

TEST(SemverRank, EqualOnlyWhenEveryPartIsEqual) {
  constexpr const char* kSame[] = {"1.2.0", "1.2.0-rc.1", "1.2.0+5", "1.2.0-x.7+b.007"};
  for (const char* text : kSame) {
    SCOPED_TRACE(text);
    // Parsing twice gives two separate objects, so equality has to come from their contents.
    EXPECT_TRUE(compare(must_parse(text), must_parse(text)) == 0);
  }
}

}  // namespace
}  // namespace quenlo::semver
