#include "update/types.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quenlo::update {

PackageBytes::~PackageBytes() {
  if (m_mapped) {
    if (m_data != nullptr) munmap(m_data, m_size);
  } else {
    std::free(m_data);
  }
}

tl::expected<PackageBytes, std::string> PackageBytes::map_file(int fd, size_t size) {
  PackageBytes bytes;
  bytes.m_mapped = true;
  if (size == 0) return bytes;
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return tl::unexpected(std::string(std::strerror(errno)));
  // The package is read once from start to end, by the signature check and the unpacking.
  (void)madvise(data, size, MADV_SEQUENTIAL);
  bytes.m_data = static_cast<uint8_t*>(data);
  bytes.m_size = size;
  bytes.m_capacity = size;
  return bytes;
}

bool PackageBytes::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (m_mapped) return false;
  if (bytes.size() > std::numeric_limits<size_t>::max() - m_size) return false;
  size_t needed = m_size + bytes.size();
  if (needed > m_capacity) {
    // Doubling keeps appends amortised O(1); realloc of a large block remaps its pages,
    // so growing does not hold an old and a new copy at once.
    size_t capacity = m_capacity == 0 ? size_t{64} << 10 : m_capacity;
    while (capacity < needed) {
      capacity = capacity > std::numeric_limits<size_t>::max() / 2 ? needed : capacity * 2;
    }
    void* grown = std::realloc(m_data, capacity);
    if (grown == nullptr) return false;
    m_data = static_cast<uint8_t*>(grown);
    m_capacity = capacity;
  }
  std::memcpy(m_data + m_size, bytes.data(), bytes.size());
  m_size = needed;
  return true;
}

void PackageBytes::shrink_to_fit() {
  if (m_mapped || m_size == m_capacity) return;
  if (m_size == 0) {
    std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
    return;
  }
  if (void* shrunk = std::realloc(m_data, m_size)) {
    m_data = static_cast<uint8_t*>(shrunk);
    m_capacity = m_size;
  }
}

}  // namespace quenlo::update
