#include "support/glob.h"

#include <algorithm>

namespace quenlo::glob {
namespace {

// A byte that does not start a valid UTF-8 sequence becomes a value above the Unicode range,
// so it can only ever match itself, "?" or "*".
constexpr char32_t kStrayByteBase = 0x110000;

// Decodes one character at `i` and advances `i` past it.
char32_t next_char(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kStrayByteBase + b0;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kStrayByteBase + b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kStrayByteBase + b0;
  }
  i += len;
  return cp;
}

}  // namespace

tl::expected<Pattern, GlobError> Pattern::compile(std::string_view pattern) {
  Pattern result;
  result.m_source = std::string(pattern);
  size_t i = 0;
  while (i < pattern.size()) {
    const char32_t c = next_char(pattern, i);
    Token token{};
    switch (c) {
      case U'*':
        // Runs of stars match what one star matches; keep one so matching stays linear.
        if (!result.m_tokens.empty() && result.m_tokens.back().kind == Token::Kind::kAnyRun) {
          continue;
        }
        token.kind = Token::Kind::kAnyRun;
        break;
      case U'?':
        token.kind = Token::Kind::kAnyOne;
        break;
      case U'\\':
        if (i >= pattern.size()) {
          return tl::unexpected(GlobError{"glob pattern ends with an escape: " + result.m_source});
        }
        token.kind = Token::Kind::kLiteral;
        token.literal = next_char(pattern, i);
        break;
      case U'[': {
        token.kind = Token::Kind::kClass;
        if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
          token.negated = true;
          ++i;
        }
        bool first = true;
        bool closed = false;
        while (i < pattern.size()) {
          if (pattern[i] == ']' && !first) {
            ++i;
            closed = true;
            break;
          }
          first = false;
          char32_t lo = next_char(pattern, i);
          if (lo == U'\\' && i < pattern.size()) {
            lo = next_char(pattern, i);
          }
          char32_t hi = lo;
          // "a-z" is a range; a "-" before the closing "]" is a literal dash.
          if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            ++i;
            hi = next_char(pattern, i);
            if (hi == U'\\' && i < pattern.size()) {
              hi = next_char(pattern, i);
            }
            if (hi < lo) {
              return tl::unexpected(
                  GlobError{"glob pattern has a reversed range: " + result.m_source});
            }
          }
          token.ranges.push_back(Range{lo, hi});
        }
        if (!closed) {
          return tl::unexpected(GlobError{"glob pattern has an unclosed [: " + result.m_source});
        }
        break;
      }
      default:
        token.kind = Token::Kind::kLiteral;
        token.literal = c;
        break;
    }
    result.m_tokens.push_back(std::move(token));
  }
  return result;
}

bool Pattern::matches(std::string_view text) const {
  // Decoding once keeps the backtracking below working on whole characters.
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    chars.push_back(next_char(text, i));
  }

  const auto one_matches = [](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::Kind::kLiteral:
        return t.literal == c;
      case Token::Kind::kAnyOne:
        return true;
      case Token::Kind::kClass: {
        const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                    [c](const Range& r) { return c >= r.first && c <= r.last; });
        return in != t.negated;
      }
      case Token::Kind::kAnyRun:
        break;
    }
    return false;
  };

  // The classic wildcard walk: on a mismatch, go back to the last "*" and let it take one
  // more character. Only the last star matters, so this never needs more than one restart
  // point and never recurses.
  size_t t = 0, c = 0;
  size_t star_token = SIZE_MAX, star_char = 0;
  while (c < chars.size()) {
    if (t < m_tokens.size() && m_tokens[t].kind == Token::Kind::kAnyRun) {
      star_token = t++;
      star_char = c;
    } else if (t < m_tokens.size() && one_matches(m_tokens[t], chars[c])) {
      ++t;
      ++c;
    } else if (star_token != SIZE_MAX) {
      t = star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < m_tokens.size() && m_tokens[t].kind == Token::Kind::kAnyRun) {
    ++t;
  }
  return t == m_tokens.size();
}

}  // namespace quenlo::glob
