// Writing a whole buffer to a file descriptor. write(2) and pwrite(2) may write less than
// they were given (a signal, a full pipe, a quota): these go on until every byte is
// written or one call fails.
//
// Threads: any thread.
// Ownership: the descriptor stays the caller's; nothing is closed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quenlo::support {

// Writes all of `bytes` at the descriptor's file position, again after an interruption
// (EINTR). False, with errno saying why, when a write fails or writes nothing (EIO).
[[nodiscard]] bool write_all(int fd, std::span<const uint8_t> bytes);
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// The same at `offset` (pwrite): the descriptor's file position does not move.
[[nodiscard]] bool pwrite_all(int fd, std::span<const uint8_t> bytes, uint64_t offset);

}  // namespace quenlo::support
