// What the bridge's fuzz targets share: turning a short fuzz input into a possibly huge
// one, so that bodies and messages far past the bridge's limits, and nesting far past
// its depth limit, are reached without a huge input file; the check that ends the run on
// a finding; and the nesting of a parsed value.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quenlo::bridge::fuzzing {

// `text` as is, unless it holds a "\x01" separator: "head\x01middle\x01tail" then becomes
// head + middle repeated + tail, with the repeat count taken from the first byte of
// `middle` (0 to 255) times 1 + the second byte (so up to 65,280 repeats), the whole
// kept below `max_size` bytes. "\x01\x10\x7F[\x01" is 2,048 opening brackets.
inline std::string expand(std::string_view text, size_t max_size) {
  const size_t first = text.find('\x01');
  if (first == std::string_view::npos) return std::string(text);
  const size_t second = text.find('\x01', first + 1);
  if (second == std::string_view::npos) return std::string(text);
  const std::string_view head = text.substr(0, first);
  std::string_view middle = text.substr(first + 1, second - first - 1);
  const std::string_view tail = text.substr(second + 1);
  size_t repeats = 1;
  if (middle.size() >= 2) {
    repeats = static_cast<unsigned char>(middle[0]) *
              (1 + static_cast<size_t>(static_cast<unsigned char>(middle[1])));
    middle.remove_prefix(2);
  }
  std::string out(head);
  if (!middle.empty()) {
    const size_t room =
        max_size > out.size() + tail.size() ? max_size - out.size() - tail.size() : 0;
    if (repeats > room / middle.size()) repeats = room / middle.size();
    out.reserve(out.size() + repeats * middle.size() + tail.size());
    for (size_t i = 0; i < repeats; ++i) out.append(middle);
  }
  out.append(tail);
  return out;
}

// A finding: the run ends at once (the fuzzer keeps the input).
inline void require(bool condition) {
  if (!condition) std::abort();
}

// Nesting of a parsed value, counted on the values (not on the text, as the parser's
// guard does): 0 for a scalar, 1 for an array or object of scalars.
inline size_t depth(const nlohmann::json& value) {
  size_t deepest = 0;
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) {
      const size_t d = depth(item);
      if (d > deepest) deepest = d;
    }
    return deepest + 1;
  }
  return 0;
}

}  // namespace quenlo::bridge::fuzzing
