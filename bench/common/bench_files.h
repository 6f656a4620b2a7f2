// What the benchmarks that make packages share: a work folder for one run, and files of
// pseudo-random bytes, which no compression shrinks, so a package is as large as asked.
//
// Threads: the calling thread.
// Ownership: a BenchFolder removes its folder, and everything in it, when it goes.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace quenlo::bench {

class BenchFolder {
 public:
  // A new folder /tmp/<prefix>-XXXXXX; path() is empty when none could be made.
  explicit BenchFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Writes `bytes` bytes drawn from `random` to `path`, 64 bits at a time in 4 MiB blocks.
// Files written one after the other from the same generator continue its sequence.
inline void write_random_file(const std::filesystem::path& path, uintmax_t bytes,
                              std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block((4u << 20) / sizeof(uint64_t));
  while (bytes > 0) {
    const uintmax_t part = std::min<uintmax_t>(bytes, block.size() * sizeof(uint64_t));
    const size_t words = static_cast<size_t>((part + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    for (size_t i = 0; i < words; ++i) block[i] = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(part));
    bytes -= part;
  }
}

}  // namespace quenlo::bench
