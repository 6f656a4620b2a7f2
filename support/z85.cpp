/*
 * Converts between raw bytes and Z85 text, with no state beyond two constant tables. encode turns
 * digit values into characters through kAlphabet; decode goes back through kDecoder, which is
 * built from kAlphabet at compile time. Both check the length first and never pad, so empty input
 * gives an empty string.
 */
#include "support/z85.h"

#include <array>
#include <cstdint>

namespace quenlo::z85 {
namespace {

// https://rfc.zeromq.org/spec/32/: the alphabet, in value order.
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
static_assert(kAlphabet.size() == 85);

constexpr std::array<int8_t, 256> make_decoder() {
  std::array<int8_t, 256> table{};
  // -1 marks a byte outside the alphabet; 0 can't, being the value of the character '0'.
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kDecoder = make_decoder();

}  // namespace

tl::expected<std::string, Error> encode(std::string_view bytes) {
  if (bytes.size() % 4 != 0) {
    return tl::unexpected(Error{"Z85 input length must be a multiple of 4"});
  }
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    // Each group is a big-endian 32-bit number written as five base-85 digits,
    // most significant first.
    uint32_t value = 0;
    for (size_t j = 0; j < 4; ++j) value = (value << 8) | static_cast<unsigned char>(bytes[i + j]);
    char digits[5];
    // Remainders come least significant first, so the array is filled from its end: 86 gives 0, 0,
    // 0, 1, 1, written "00011".
    for (int j = 4; j >= 0; --j) {
      digits[j] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(digits, 5);
  }
  return out;
}

tl::expected<std::string, Error> decode(std::string_view text) {
  if (text.size() % 5 != 0) {
    return tl::unexpected(Error{"Z85 text length must be a multiple of 5"});
  }
  std::string out;
  out.reserve(text.size() / 5 * 4);
  for (size_t i = 0; i < text.size(); i += 5) {
    // 64 bits, because five digits reach 4437053124, which would wrap in 32 bits and get past the
    // range check.
    uint64_t value = 0;
    for (size_t j = 0; j < 5; ++j) {
      const int8_t digit = kDecoder[static_cast<unsigned char>(text[i + j])];
      if (digit < 0) return tl::unexpected(Error{"character outside the Z85 alphabet"});
      value = value * 85 + static_cast<uint64_t>(digit);
    }
    // "#####" is 85^5 - 1, above what four bytes hold.
    if (value > UINT32_MAX) return tl::unexpected(Error{"Z85 group out of range"});
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  }
  return out;
}

}  // namespace quenlo::z85
