// The regular expressions URL Patterns compile to, matched in time linear in the input.
//
// A URL Pattern component becomes a JavaScript regular expression with the "v" flag (and "i"
// when the pattern ignores case), anchored at both ends: fixed text, groups, "[^/]+?", ".*"
// and whatever custom regular expression a pattern writes in "(...)". This module reads that
// syntax as JavaScript reads it with the "v" flag, and matches with a Pike VM (threads run in
// lock step over the input, each state visited at most once per input position), so neither
// a long URL nor a pattern built to backtrack can take more than time proportional to
// input length times pattern size, nor any stack.
//
// Supported: alternatives, groups (capturing, "(?:...)", named "(?<name>...)"), the
// quantifiers * + ? {n} {n,} {n,m} and their lazy forms, ".", "^", "$", "\b", "\B", the escapes
// \d \D \w \W \s \S \f \n \r \t \v \cX \0 \xHH \uHHHH \u{H...} and escaped syntax characters,
// and classes with ranges, negation, nested classes, "--" (subtraction) and "&&"
// (intersection). Captures follow JavaScript's rules: the highest-priority way of matching
// wins, a repeated group's captures are cleared at each repetition, and a repetition that
// matches the empty string after its minimum count fails (so "(.*)?" on "" leaves the group
// unset).
//
// NOTE: refused with an error, never matched differently: lookahead and lookbehind,
// back-references (numbered and named), Unicode property escapes (\p{...}), the class
// string syntax \q{...}, and modifier groups "(?i:...)". Ignoring case closes each character
// and class over Unicode case equivalence (ICU), which can differ from JavaScript's simple
// case folding for a handful of characters with multi-character foldings.
//
// NOTE: like every Pike VM, this keeps one thread per instruction at each input position,
// the one of highest priority. Together with the rule that a repetition may not match
// nothing, a dropped thread of lower priority could in rare cases have gone on where the
// kept one cannot, and the match would differ from JavaScript's. That needs a repeated group
// that can match the empty string in more than one way ("(?:a?|b?)*"); what URL Pattern
// writes for its own syntax (fixed text, names, wildcards, modifiers) never has one.
//
// Threads: a Regexp is immutable once compiled; any thread may call match() concurrently.
// Ownership: a Regexp owns its program; match() returns byte offsets into the input it was
// given, valid while that input is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace quenlo::url {

// Whether `c` may be part of a JavaScript identifier (the first code point when `first`):
// the rule for group names, in regular expressions and in URL Patterns alike.
bool is_identifier_code_point(char32_t c, bool first);

class Regexp {
 public:
  // The byte range of one capture group in the input, or nothing when it took part in no
  // match.
  using Capture = std::optional<std::pair<size_t, size_t>>;

  // Compiles `source` (the text between the slashes of a JavaScript literal). The error is a
  // message for people.
  [[nodiscard]] static tl::expected<Regexp, std::string> compile(std::u32string_view source,
                                                                 bool ignore_case = false);

  // Whether the whole of `input` (UTF-8; broken sequences read as U+FFFD) matches, and if so
  // the captures of groups 1..group_count() in order.
  std::optional<std::vector<Capture>> match(std::string_view input) const;

  // The number of capturing groups (named ones included).
  size_t group_count() const { return m_groups; }

  // Implementation detail: one instruction of the program.
  struct Instruction;
  // Implementation detail: a set of code points as sorted, disjoint, inclusive ranges.
  struct CharSet {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    uint64_t ascii[2] = {0, 0};  // the members below 128, one bit each
    bool contains(char32_t c) const;
  };

 private:
  std::vector<Instruction> m_program;
  std::vector<CharSet> m_sets;
  size_t m_groups = 0;
  size_t m_slots = 0;  // two per group, then one per repetition that checks for progress
  bool m_ignore_case = false;
};

struct Regexp::Instruction {
  enum class Op : uint8_t {
    kChar,           // consume `value`
    kSet,            // consume a member of m_sets[value]
    kAny,            // consume anything but a line terminator
    kSplit,          // go on at `next` first, then at `alt`
    kJump,           // go on at `next`
    kSave,           // slot `value` = the position
    kClear,          // slots `value` .. `alt` - 1 = unset
    kProgressCheck,  // fail when the position equals slot `value`
    kLineStart,      // "^"
    kLineEnd,        // "$"
    kWordBoundary,   // "\b"
    kNotWordBoundary,
    kMatch,
  };
  Op op;
  uint32_t value = 0;
  uint32_t next = 0;
  uint32_t alt = 0;
};

}  // namespace quenlo::url
