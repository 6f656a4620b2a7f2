/*
 * Writes whole buffers by calling write or pwrite until nothing is left or a call fails. The three
 * public functions end in write_loop, which takes the system call as a lambda. It passes the count
 * already written too: pwrite needs it to move its offset, while write relies on the descriptor's
 * position.
 */
#include "support/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace quenlo::support {
namespace {

// Runs `write_some(data, size, done)` until all `size` bytes are written.
template <class WriteSome>
bool write_loop(const uint8_t* data, size_t size, WriteSome write_some) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write_some(data + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Zero would leave done unchanged and the loop endless; errno isn't set by such a result, so
    // EIO is supplied.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::span<const uint8_t> bytes) {
  return write_loop(bytes.data(), bytes.size(), [fd](const uint8_t* data, size_t size, size_t) {
    return ::write(fd, data, size);
  });
}

bool write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool pwrite_all(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  return write_loop(bytes.data(), bytes.size(),
                    [fd, offset](const uint8_t* data, size_t size, size_t done) {
                      return ::pwrite(fd, data, size, static_cast<off_t>(offset + done));
                    });
}

}  // namespace quenlo::support
