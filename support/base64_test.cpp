#include "support/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace quenlo::base64 {
namespace {

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  constexpr Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encode(std::string_view(c.plain)), c.encoded);
    auto d = decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(as_text(*d), c.plain);
  }
}

TEST(Base64, RandomBytesRoundTripThroughBothAlphabetEnds) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 70; ++len) {
    std::vector<uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    auto d = decode(encode(bytes));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, bytes);
  }
  EXPECT_EQ(encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RejectsEverythingButTheOneCanonicalForm) {
  constexpr const char* kBad[] = {
      "Zg",          // padding left out
      "Zg=",         // padding cut short
      "Zm9",         // length not a multiple of four
      "Zh==",        // trailing bits set ("Zg==" is the form)
      "Zm9=",        // trailing bits set ("Zm8=" is the form)
      "Z===",        // too much padding
      "Zg==Zg==",    // padding in the middle
      "Z=g=",        // data after padding
      "Zm9v\n",      // line break
      "Zm 9v",       // space
      "Zm9v-_==",    // URL-safe alphabet
      "Zm\xc3\xa9",  // not ASCII
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    auto d = decode(text);
    ASSERT_FALSE(d.has_value());
    EXPECT_FALSE(d.error().message.empty());
  }
}

}  // namespace
}  // namespace quenlo::base64
