#include "support/random.h"

#include <sodium.h>

namespace quenlo::support {

void random_bytes(std::span<unsigned char> out) {
  // Picks the library's random source once; later calls are cheap and thread-safe.
  static const int kReady = sodium_init();
  (void)kReady;
  randombytes_buf(out.data(), out.size());
}

}  // namespace quenlo::support
