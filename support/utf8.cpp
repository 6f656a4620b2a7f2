#include "support/utf8.h"

namespace quenlo::utf8 {

Decoded decode(std::string_view text) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  // The sequence's length and the range its second byte must fall in; later bytes are
  // 0x80..0xBF. The narrowed ranges exclude overlong forms, surrogates and values above
  // U+10FFFF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  size_t k = 1;
  for (; k < length && k < text.size(); ++k) {
    const unsigned char b = byte(k);
    if (b < low || b > high) break;
    value = (value << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  if (k < length) return {kReplacementCharacter, k, false};
  return {value, length, true};
}

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (!d.valid) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

std::string make_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (d.valid) {
      out.append(text.substr(0, d.length));
    } else {
      out += kReplacement;
    }
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace quenlo::utf8
