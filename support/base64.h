// Standard Base64 (RFC 4648 section 4: the "+" and "/" alphabet with "=" padding).
// Decoding is strict: padding is required where the length needs it, no characters
// outside the alphabet (no spaces or line breaks), and the unused bits of the last
// character must be zero, so every byte string has exactly one accepted encoding.
//
// Threads: pure functions; any thread.
// Ownership: results are new strings / vectors owned by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quenlo::base64 {

struct DecodeError {
  std::string message;
};

std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);

tl::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace quenlo::base64
