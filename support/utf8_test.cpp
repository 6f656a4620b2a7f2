#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenlo::utf8 {
namespace {

// One table for the three entry points: what the first code point decodes to, whether the
// whole text is valid, and the text made valid. The broken cases are the maximal-subpart
// examples of Unicode chapter 3 and the edges of each range; a decoder that accepts
// overlong forms, surrogates or values past U+10FFFF, that swallows the byte after a
// broken prefix, or that replaces a broken prefix byte by byte fails here.
TEST(Utf8Test, DecodeValidateAndMakeValid) {
  struct Case {
    const char* name;
    std::string_view text;
    char32_t first;
    size_t first_length;
    bool valid;
    std::string made_valid;
  };
  constexpr std::string_view R = "\xEF\xBF\xBD";
  const std::string r = std::string(R);
  const std::string two_r = r + r;
  const std::string three_r = r + r + r;
  const Case cases[] = {
      {"ASCII", "a", U'a', 1, true, "a"},
      {"NUL is a character", std::string_view("\0x", 2), U'\0', 1, true, std::string("\0x", 2)},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2, true, "\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3, true, "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4, true, "\xF0\x9F\x98\x80"},
      {"last code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true, "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF", U'\uD7FF', 3, true, "\xED\x9F\xBF"},
      {"lone continuation", "\x80z", kReplacementCharacter, 1, false, r + "z"},
      {"overlong two (C0)", "\xC0\xAF", kReplacementCharacter, 1, false, two_r},
      {"overlong NUL (C0 80)", "\xC0\x80", kReplacementCharacter, 1, false, two_r},
      {"overlong three (E0 80)", "\xE0\x80\xAF", kReplacementCharacter, 1, false, three_r},
      {"surrogate (ED A0)", "\xED\xA0\x80", kReplacementCharacter, 1, false, three_r},
      {"above U+10FFFF (F4 90)", "\xF4\x90\x80\x80", kReplacementCharacter, 1, false, r + three_r},
      {"F5 never starts", "\xF5z", kReplacementCharacter, 1, false, r + "z"},
      {"truncated three", "\xE2\x82", kReplacementCharacter, 2, false, r},
      {"truncated four then ASCII", "\xF0\x9F\x98z", kReplacementCharacter, 3, false, r + "z"},
      {"broken prefix keeps the next lead", "\xE2\x82\xC3\xA9", kReplacementCharacter, 2, false,
       r + "\xC3\xA9"},
      {"0xFF", "\xFF", kReplacementCharacter, 1, false, r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.text);
    EXPECT_EQ(d.code_point, c.first);
    EXPECT_EQ(d.length, c.first_length);
    EXPECT_EQ(is_valid(c.text), c.valid);
    EXPECT_EQ(make_valid(c.text), c.made_valid);
    EXPECT_TRUE(is_valid(make_valid(c.text)));
    if (d.valid) {
      // Encoding the decoded code point gives the same bytes back.
      std::string encoded;
      append(encoded, d.code_point);
      EXPECT_EQ(encoded, c.text.substr(0, d.length));
    }
  }
}

}  // namespace
}  // namespace quenlo::utf8
