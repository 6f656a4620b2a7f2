// Z85, the ZeroMQ Base-85 encoding (https://rfc.zeromq.org/spec/32/): four bytes become
// five printable characters. The page bridge uses it to write its invoke key.
//
// Threads: pure functions; any thread. Returned strings are owned by the caller.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenlo::z85 {

struct Error {
  std::string message;
};

// Encodes `bytes`, whose length must be a multiple of 4.
[[nodiscard]] tl::expected<std::string, Error> encode(std::string_view bytes);

// Decodes `text`, whose length must be a multiple of 5 and whose characters must all
// belong to the Z85 alphabet; a group above 2^32 - 1 is an error too.
[[nodiscard]] tl::expected<std::string, Error> decode(std::string_view text);

}  // namespace quenlo::z85
