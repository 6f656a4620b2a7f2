// Random bytes for names and keys, from the operating system's random source through
// libsodium (getrandom on Linux, arc4random_buf on macOS), so no subsystem reaches for a
// system call of its own.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <span>

namespace quenlo::support {

// Fills `out` with random bytes. It cannot fail: the library ends the process when the
// system has no random source at all, which no supported system lacks.
void random_bytes(std::span<unsigned char> out);

}  // namespace quenlo::support
