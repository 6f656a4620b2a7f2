/*
 * Encoding packs three bytes into a 24-bit number and cuts it into four 6-bit indexes into one
 * alphabet string. Decoding reverses this through a lookup table built at compile time from the
 * same string, so the two directions agree by construction. It stops at the first fault it meets
 * and then returns no partial bytes.
 */
#include "support/base64.h"

#include <array>

namespace quenlo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. '=' is at -1 too, so decode has
// to handle it before the lookup.
constexpr std::array<int16_t, 256> make_table() {
  std::array<int16_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int16_t>(i);
  return t;
}
constexpr auto kTable = make_table();

tl::unexpected<DecodeError> fail(std::string message) {
  return tl::unexpected(DecodeError{std::move(message)});
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second ending in four zero bits: "f" (0x66) gives 25 and 32,
  // so "Zg==".
  if (rest == 1) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// https://www.rfc-editor.org/rfc/rfc4648#section-4
tl::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("Invalid Base64 length " + std::to_string(text.size()) +
                ": standard Base64 with padding comes in groups of four characters");
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[g + k];
      if (c == '=') {
        // "=" may only end the text, as "x=" or "xx==" in the last group.
        if (!last || k < 2) return fail("Invalid padding at offset " + std::to_string(g + k));
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad != 0) return fail("Invalid padding at offset " + std::to_string(g + k));
      // Without the cast, a byte such as 0xc3 would be a negative index where char is signed.
      v[k] = kTable[static_cast<uint8_t>(c)];
      if (v[k] < 0) {
        return fail("Invalid symbol " + std::to_string(static_cast<uint8_t>(c)) + ", offset " +
                    std::to_string(g + k));
      }
    }
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // The bits the padding leaves unused must be zero (one accepted encoding only).
    if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0)) {
      // 3 - pad is the place of the last real symbol. In "Zh==" that is 'h' at offset 1: its value
      // 33 leaves 0x1000 in the low 16 bits.
      return fail("Invalid last symbol " + std::to_string(static_cast<uint8_t>(text[g + 3 - pad])) +
                  ", offset " + std::to_string(g + 3 - pad) + ": it has bits set past the data");
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace quenlo::base64
