// Test helper: reads a web-platform-tests JSON data file as the tests use it.
//
// Some of those files hold lone UTF-16 surrogates ("\uD83D" alone). Strings from pages
// cannot carry them (the engine turns each into U+FFFD before a URL is parsed), and the JSON
// reader refuses them, so they become "\uFFFD" before reading.
//
// Threads: any. Throws std::runtime_error for a missing file and nlohmann::json::exception
// on malformed JSON (tests only).
#pragma once

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quenlo::testing {

inline std::string replace_lone_surrogates(std::string text) {
  const auto unit = [&text](size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    for (size_t i = at + 2; i < at + 6; ++i) {
      if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return -1;
    }
    return std::stoi(text.substr(at + 2, 4), nullptr, 16);
  };
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const int u = unit(i);
    if (u < 0) {
      ++i;  // an escaped character, which may itself be a backslash
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int low = unit(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
      text.replace(i, 6, "\\uFFFD");
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text.replace(i, 6, "\\uFFFD");
    }
    i += 5;
  }
  return text;
}

// A missing or unreadable file throws std::runtime_error naming the path, so the failing test
// says which data file is absent instead of reporting a JSON parse error at byte 0.
inline nlohmann::json load_wpt_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("test data file missing or unreadable: " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

}  // namespace quenlo::testing
