/*
 * Turns 16 random bytes into a text key; 16 is a multiple of four, as Z85 requires, and encoding
 * errors reach the caller.
 */
#include "bridge/invoke_key.h"

#include "support/random.h"
#include "support/z85.h"

namespace quenlo::bridge {

tl::expected<std::string, InvokeKeyError> make_invoke_key() {
  unsigned char bytes[16];
  support::random_bytes(bytes);
  auto text = z85::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  if (!text) return tl::unexpected(InvokeKeyError{text.error().message});
  return *text;
}

}  // namespace quenlo::bridge
