// ASCII case folding for the names protocols compare without regard to case (HTTP header
// names, URL schemes, percent-encoded dots): only A-Z and a-z are folded, every other byte
// (UTF-8 included) compares as it is.
//
// Threads: pure functions; any thread.
#pragma once

#include <string_view>

namespace quenlo::ascii {

constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once A-Z are folded to a-z.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quenlo::ascii
