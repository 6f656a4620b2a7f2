#include "support/z85.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quenlo::z85 {
namespace {

using namespace std::string_literals;

// The example of the ZeroMQ Z85 specification and the ends of the value range.
TEST(Z85, KnownVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B"s, "HelloWorld"},
      {""s, ""},
      {"\x00\x00\x00\x00"s, "00000"},
      {"\xFF\xFF\xFF\xFF"s, "%nSc0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(c.bytes).value(), c.text);
    EXPECT_EQ(decode(c.text).value(), c.bytes);
  }
}

// A 16-byte key becomes the 20 characters the bridge expects, and comes back intact.
TEST(Z85, RoundTripsRandomKeys) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(16, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    const auto text = encode(bytes);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 20u);
    EXPECT_EQ(decode(*text).value(), bytes);
  }
}

TEST(Z85, RejectsMalformedInput) {
  EXPECT_FALSE(encode("abc"));
  const char* bad_texts[] = {"Hello", "HelloWorl", "Hell\"", "Hell ", "#####"};
  // "Hello" alone is valid; the others are a wrong length, characters outside the
  // alphabet, and a group above 2^32 - 1.
  EXPECT_TRUE(decode(bad_texts[0]));
  for (size_t i = 1; i < std::size(bad_texts); ++i) {
    SCOPED_TRACE(bad_texts[i]);
    EXPECT_FALSE(decode(bad_texts[i]));
  }
}

}  // namespace
}  // namespace quenlo::z85
