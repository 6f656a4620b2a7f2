#include "bridge/invoke_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "support/z85.h"

namespace quenlo::bridge {

tl::expected<std::string, InvokeKeyError> make_invoke_key() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(
          InvokeKeyError{std::string("failed to draw the invoke key: ") + std::strerror(errno)});
    }
    filled += static_cast<size_t>(n);
  }
  auto text = z85::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  if (!text) return tl::unexpected(InvokeKeyError{text.error().message});
  return *text;
}

}  // namespace quenlo::bridge
