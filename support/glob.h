// Glob patterns for labels (window and web-view labels in the bridge's access table).
//
// Syntax, as shell users know it:
//   *        any run of characters, including none (also "/": labels are not paths)
//   ?        exactly one character (one Unicode scalar value of the UTF-8 text)
//   [abc]    one character of the set; ranges as in [a-z0-9]; [!a-z] or [^a-z] negate;
//            a "]" right after "[" or "[!" is taken literally
//   \x       the character x itself
// Everything else matches itself, byte for byte (no case folding). "main" matches exactly
// "main". A pattern with an unclosed "[" or a trailing "\" does not compile.
//
// Threads: a Pattern is immutable once compiled; any thread may call matches() at any time.
// Ownership: a Pattern owns a copy of its source text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quenlo::glob {

struct GlobError {
  std::string message;
};

class Pattern {
 public:
  [[nodiscard]] static tl::expected<Pattern, GlobError> compile(std::string_view pattern);

  // Whether the whole of `text` matches the whole pattern. Text that is not valid UTF-8 is
  // compared byte by byte where it is not valid (each stray byte counts as one character).
  // Runs in O(len(text) * len(pattern)) at worst, without recursion.
  bool matches(std::string_view text) const;

  const std::string& source() const { return m_source; }

 private:
  struct Range {
    char32_t first, last;
  };
  struct Token {
    enum class Kind : uint8_t { kLiteral, kAnyOne, kAnyRun, kClass } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  std::string m_source;
  std::vector<Token> m_tokens;
};

}  // namespace quenlo::glob
