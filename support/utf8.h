// UTF-8: decoding one code point at a time, checking a text, making a text valid by
// replacing each broken part with U+FFFD, and encoding one code point (shared by the URL
// parser and the URL Pattern matcher).
//
// Threads: any thread; pure functions.
// Ownership: a Decoded borrows nothing; make_valid returns a new string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlo::utf8 {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of decoding: the code point at the start of the text and how many bytes it
// took. A broken sequence decodes as `valid == false`, `code_point` U+FFFD, and `length`
// the bytes of its maximal subpart (at least 1): the prefix of a well-formed sequence
// that breaks off, or the single byte that starts none.
struct Decoded {
  char32_t code_point = 0;
  size_t length = 0;
  bool valid = false;
};

// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the code point at the start of `text`, which must not be empty.
// https://encoding.spec.whatwg.org/#utf-8-decoder (the same well-formed sequences as
// https://www.rfc-editor.org/rfc/rfc3629#section-4: no overlong forms, no surrogates,
// nothing above U+10FFFF).
Decoded decode(std::string_view text);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// The text with each maximal subpart of a broken sequence replaced by one U+FFFD
// (Unicode chapter 3, "U+FFFD Substitution of Maximal Subparts", which the WHATWG
// decoder follows); valid text comes back unchanged.
std::string make_valid(std::string_view text);

}  // namespace quenlo::utf8
