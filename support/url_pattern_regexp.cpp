/*
 * Turns a JavaScript-style regular expression into a small program and runs it over UTF-8 text,
 * accepting only when the whole input matches. compile() has Parser build a Node tree by recursive
 * descent, bounds the tree with program_size(), then lets Compiler flatten it into instructions,
 * with character sets in a side table. Syntax problems travel up as a thrown Failure and leave
 * compile() as an error string. match() walks the input once with a prioritized list of threads
 * instead of backtracking. Character sets are kept as sorted ranges that do not overlap, which the
 * set helpers and the lookup both rely on.
 */
#include "support/url_pattern_regexp.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <limits>

#include "support/utf8.h"

namespace quenlo::url {
namespace {

using Op = Regexp::Instruction::Op;
using CharSet = Regexp::CharSet;
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Larger than any count number() lets through, so it cannot collide with a written maximum, and
// "{2,}" passes the max < min check without a special case.
constexpr uint32_t kInfinite = std::numeric_limits<uint32_t>::max();
// Counted repetitions are written out, so their counts and the whole program are bounded.
constexpr uint32_t kMaxCount = 1000;
constexpr size_t kMaxProgram = 20000;
// Marks a slot that holds no position; no byte offset in an input can reach this value.
constexpr size_t kUnset = std::numeric_limits<size_t>::max();

// Thrown by the parser through fail() and caught in Regexp::compile(), so the recursive parsing
// methods need no error returns.
struct Failure {
  std::string message;
};
[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

// ---------------------------------------------------------------------------------------
// Sets of code points

Ranges normalized(Ranges r) {
  // Sorting by lower bound means only the last output range can touch the next one. Adjacent
  // ranges merge as well as overlapping ones: {5,9} and {1,4} become {1,9}.
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

// Needs sorted, non-overlapping input, and gives the gaps between the ranges in the same form. For
// {'0','9'} the result is {0,0x2F} and {0x3A,0x10FFFF}; for an empty set it is every code point.
Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  // After a range that ends at kMaxCodePoint, `next` is 0x110000 and no tail is added.
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

Ranges united(Ranges a, const Ranges& b) {
  a.insert(a.end(), b.begin(), b.end());
  return normalized(std::move(a));
}

Ranges intersected(const Ranges& a, const Ranges& b) {
  // De Morgan: what lies in both sets is what is missing from neither complement.
  return complement(united(complement(a), complement(b)));
}

Ranges subtracted(const Ranges& a, const Ranges& b) { return intersected(a, complement(b)); }

// The set with every code point that is a case variant of a member
// (https://tc39.es/ecma262/#sec-maybesimplecasefolding; see the header's NOTE).
Ranges case_closed(const Ranges& r) {
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openEmpty();
  for (const auto& [lo, hi] : r)
    uset_addRange(set, static_cast<UChar32>(lo), static_cast<UChar32>(hi));
  uset_closeOver(set, USET_CASE_INSENSITIVE);
  // Closing over case can add multi-character strings to an ICU set. Only single code points fit
  // in Ranges, so the strings go before the items are read back as ranges.
  uset_removeAllStrings(set);
  Ranges out;
  const int32_t count = uset_getItemCount(set);
  for (int32_t i = 0; i < count; ++i) {
    UChar32 lo = 0, hi = 0;
    uset_getItem(set, i, &lo, &hi, nullptr, 0, &status);
    if (U_SUCCESS(status)) out.emplace_back(static_cast<char32_t>(lo), static_cast<char32_t>(hi));
  }
  uset_close(set);
  return normalized(std::move(out));
}

// https://tc39.es/ecma262/#sec-compiletocharset (CharacterClassEscape)
Ranges digits() { return {{U'0', U'9'}}; }
// These tables are written in ascending order without overlaps because complement() and
// CharSet::contains() use them without sorting first.
Ranges word_characters() { return {{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}}; }
Ranges white_space() {
  return {{0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
          {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
}

bool is_line_terminator(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

bool is_hex(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
// Valid only after is_hex(c). Setting bit 0x20 lowers a letter, so 'F' and 'f' both give 15.
uint32_t hex_value(char32_t c) { return c <= U'9' ? c - U'0' : (c | 0x20) - U'a' + 10; }

// ---------------------------------------------------------------------------------------
// Syntax tree

struct Node {
  // The kind decides which fields mean anything: `c` for kChar, `set` for kSet, `assertion` for
  // kAssert. kGroup and kRepeat have exactly one child; kConcat may have none, which is how an
  // empty alternative is represented.
  enum class Kind : uint8_t { kEmpty, kChar, kSet, kAny, kConcat, kAlt, kGroup, kRepeat, kAssert };
  explicit Node(Kind k = Kind::kEmpty) : kind(k) {}
  Kind kind;
  char32_t c = 0;
  Ranges set;
  Op assertion = Op::kMatch;
  int group = -1;  // kGroup: the capture's index from 0, or -1 for "(?:...)"
  uint32_t min = 0, max = 0;
  bool greedy = true;
  uint32_t first_group = 0, end_group = 0;  // kRepeat: the captures inside, [first, end)
  std::vector<Node> children;
};

// Whether the node can match without consuming a character. Compiler::repeat() uses the answer to
// decide if an iteration needs a progress check.
bool nullable(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kEmpty:
    case Node::Kind::kAssert:
      return true;
    case Node::Kind::kChar:
    case Node::Kind::kSet:
    case Node::Kind::kAny:
      return false;
    case Node::Kind::kConcat:
      // all_of is true for no children, so an empty alternative, as in "(|a)", counts as nullable.
      return std::all_of(n.children.begin(), n.children.end(), nullable);
    case Node::Kind::kAlt:
      return std::any_of(n.children.begin(), n.children.end(), nullable);
    case Node::Kind::kGroup:
      return nullable(n.children[0]);
    case Node::Kind::kRepeat:
      return n.min == 0 || nullable(n.children[0]);
  }
  return true;
}

// https://tc39.es/ecma262/#sec-regexp-grammar with the [UnicodeSetsMode] parameter (the "v"
// flag): the parts this module supports, the rest refused by name.
class Parser {
 public:
  Parser(std::u32string_view source, bool ignore_case) : m_s(source), m_ignore_case(ignore_case) {}

  Node run() {
    Node root = disjunction();
    // disjunction() stops only at the end or at a ")" that no open group claimed, so leftover
    // input means the pattern is unbalanced.
    if (m_i != m_s.size()) fail(m_s[m_i] == U')' ? "unmatched \")\"" : "unexpected character");
    return root;
  }
  // Complete only after run(), since the count grows as groups are parsed.
  size_t groups() const { return m_groups; }

 private:
  bool at_end() const { return m_i >= m_s.size(); }
  char32_t peek(size_t ahead = 0) const {
    // Past the end this gives a value that equals no code point and falls outside the digit,
    // letter and hex ranges, so callers can compare and look ahead without testing at_end() first.
    return m_i + ahead < m_s.size() ? m_s[m_i + ahead] : char32_t{0xFFFFFFFF};
  }
  char32_t take() {
    if (at_end()) fail("unexpected end of pattern");
    return m_s[m_i++];
  }
  bool eat(char32_t c) {
    if (peek() != c) return false;
    ++m_i;
    return true;
  }

  Node disjunction() {
    Node first = alternative();
    // A pattern without "|" stays a plain kConcat, so a kAlt node has at least two children.
    if (peek() != U'|') return first;
    Node alt{Node::Kind::kAlt};
    alt.children.push_back(std::move(first));
    while (eat(U'|')) alt.children.push_back(alternative());
    return alt;
  }

  Node alternative() {
    Node seq{Node::Kind::kConcat};
    while (!at_end() && peek() != U'|' && peek() != U')') seq.children.push_back(term());
    return seq;
  }

  Node term() {
    // Taken before the atom is parsed, so the range [first_group, end_group) includes the atom's
    // own group as well as those nested in it. In "(a)(?:(b)(c))*" the repeat gets first_group 1
    // and end_group 3.
    const auto groups_before = static_cast<uint32_t>(m_groups);
    Node atom;
    bool quantifiable = true;
    const char32_t c = peek();
    if (c == U'^' || c == U'$') {
      ++m_i;
      atom = assertion(c == U'^' ? Op::kLineStart : Op::kLineEnd);
      // Assertions take no quantifier under the "v" flag, so "^*" and "\b+" fail below with
      // "nothing to repeat".
      quantifiable = false;
    } else if (c == U'\\' && (peek(1) == U'b' || peek(1) == U'B')) {
      atom = assertion(peek(1) == U'b' ? Op::kWordBoundary : Op::kNotWordBoundary);
      m_i += 2;
      quantifiable = false;
    } else if (c == U'(') {
      atom = group();
    } else if (c == U'.') {
      ++m_i;
      atom.kind = Node::Kind::kAny;
    } else if (c == U'[') {
      ++m_i;
      atom = set_node(class_body());
    } else if (c == U'\\') {
      atom = atom_escape();
    } else if (c == U'*' || c == U'+' || c == U'?' || c == U'{') {
      fail("nothing to repeat");
    } else if (c == U']' || c == U'}') {
      // With the "v" flag these characters must be escaped to stand for themselves.
      fail("lone \"]\" or \"}\"");
    } else {
      ++m_i;
      atom = char_node(c);
    }
    const char32_t q = peek();
    if (q != U'*' && q != U'+' && q != U'?' && q != U'{') return atom;
    if (!quantifiable) fail("nothing to repeat");
    Node repeat{Node::Kind::kRepeat};
    quantifier(repeat);
    repeat.first_group = groups_before;
    repeat.end_group = static_cast<uint32_t>(m_groups);
    repeat.children.push_back(std::move(atom));
    return repeat;
  }

  static Node assertion(Op op) {
    Node n{Node::Kind::kAssert};
    n.assertion = op;
    return n;
  }

  // Reads "*", "+", "?" or a braced count into min, max and greedy. "{3}" gives 3 and 3, "{3,}"
  // gives 3 and kInfinite, "{3,5}" gives 3 and 5.
  void quantifier(Node& repeat) {
    const char32_t q = take();
    if (q == U'*') {
      repeat.min = 0, repeat.max = kInfinite;
    } else if (q == U'+') {
      repeat.min = 1, repeat.max = kInfinite;
    } else if (q == U'?') {
      repeat.min = 0, repeat.max = 1;
    } else {
      repeat.min = number();
      repeat.max = repeat.min;
      if (eat(U',')) repeat.max = peek() == U'}' ? kInfinite : number();
      if (!eat(U'}')) fail("incomplete quantifier");
      if (repeat.max < repeat.min) fail("numbers out of order in {} quantifier");
    }
    // A "?" directly after the quantifier makes it lazy: the compiler then prefers leaving the
    // loop to another iteration.
    repeat.greedy = !eat(U'?');
  }

  uint32_t number() {
    if (!(peek() >= U'0' && peek() <= U'9')) fail("incomplete quantifier");
    uint64_t value = 0;
    while (peek() >= U'0' && peek() <= U'9') {
      value = value * 10 + (take() - U'0');
      // Checked after each digit, so a long run of digits fails early and cannot overflow `value`.
      // 1000 itself is still accepted.
      if (value > kMaxCount) fail("repetition count too large (at most 1000 here)");
    }
    return static_cast<uint32_t>(value);
  }

  Node group() {
    ++m_i;  // "("
    int index = -1;
    if (eat(U'?')) {
      // "(?:" leaves index at -1, so the group produces no capture slots. "<=" and "<!" have to be
      // tested before a plain "<", or a lookbehind would be read as the start of a group name.
      if (eat(U':')) {
      } else if (peek() == U'<' && (peek(1) == U'=' || peek(1) == U'!')) {
        fail("lookbehind is not supported here");
      } else if (eat(U'<')) {
        group_name();
        index = static_cast<int>(m_groups++);
      } else if (peek() == U'=' || peek() == U'!') {
        fail("lookahead is not supported here");
      } else {
        fail("invalid group");
      }
    } else {
      // The number is taken before the body is parsed, so groups count by their opening
      // parenthesis: in "((a)b)" the outer one is 0 and the inner one 1.
      index = static_cast<int>(m_groups++);
    }
    Node body = disjunction();
    if (!eat(U')')) fail("unterminated group");
    Node g{Node::Kind::kGroup};
    g.group = index;
    g.children.push_back(std::move(body));
    return g;
  }

  void group_name() {
    std::u32string name;
    while (!at_end() && peek() != U'>') {
      const char32_t c = take();
      if (!is_identifier_code_point(c, name.empty())) fail("invalid group name");
      name += c;
    }
    if (!eat(U'>') || name.empty()) fail("invalid group name");
    if (std::find(m_names.begin(), m_names.end(), name) != m_names.end()) {
      fail("duplicate group name");
    }
    // Names are kept only to detect duplicates; captures are reported by index.
    m_names.push_back(std::move(name));
  }

  Node atom_escape() {
    ++m_i;  // "\"
    const char32_t c = take();
    // Class escapes come first because they yield a set; what remains is either refused by name or
    // stands for a single character.
    if (const auto builtin = class_escape(c)) return set_node(*builtin);
    if (c == U'p' || c == U'P') fail("Unicode property escapes are not supported here");
    if (c == U'k') fail("named back-references are not supported here");
    if (c >= U'1' && c <= U'9') fail("back-references are not supported here");
    return char_node(character_escape(c, false));
  }

  // \d \D \s \S \w \W, closed over case when the pattern ignores case.
  std::optional<Ranges> class_escape(char32_t c) const {
    Ranges r;
    switch (c | 0x20) {
      case U'd':
        r = digits();
        break;
      case U's':
        r = white_space();
        break;
      case U'w':
        // Closing must precede the complement below. With ignore_case, \w gains the non-ASCII
        // characters that fold to "s" and "k", and \W has to exclude the same ones.
        r = m_ignore_case ? case_closed(word_characters()) : word_characters();
        break;
      default:
        return std::nullopt;
    }
    // Bit 0x20 separates the lower-case escape from its upper-case negation: \d keeps the set, \D
    // takes the complement.
    return (c & 0x20) != 0 ? r : complement(r);
  }

  // https://tc39.es/ecma262/#prod-CharacterEscape, after the "\" and `c` were read.
  char32_t character_escape(char32_t c, bool in_class) {
    // `in_class` widens the accepted escapes: "\b" means backspace and punctuation such as "\-" or
    // "\&" is allowed only inside brackets. Anything not listed is an error rather than standing
    // for itself.
    switch (c) {
      case U'f':
        return 0x0C;
      case U'n':
        return 0x0A;
      case U'r':
        return 0x0D;
      case U't':
        return 0x09;
      case U'v':
        return 0x0B;
      case U'c': {
        const char32_t letter = peek();
        if (!((letter | 0x20) >= U'a' && (letter | 0x20) <= U'z')) fail("invalid \\c escape");
        ++m_i;
        // Upper and lower case give the same control character: 'J' is 74 and 'j' is 106, and both
        // leave 10.
        return letter % 32;
      }
      case U'0':
        // "\0" followed by a digit would look like an octal escape, which this syntax does not
        // have.
        if (peek() >= U'0' && peek() <= U'9') fail("invalid decimal escape");
        return 0;
      case U'x': {
        if (!is_hex(peek()) || !is_hex(peek(1))) fail("invalid \\x escape");
        const char32_t v = hex_value(take()) * 16;
        return v + hex_value(take());
      }
      case U'u':
        return unicode_escape();
      default:
        break;
    }
    if (std::u32string_view(U"^$\\.*+?()[]{}|/").find(c) != std::u32string_view::npos) return c;
    if (in_class && c == U'b') return 0x08;
    if (in_class && std::u32string_view(U"&-!#%,:;<=>@`~").find(c) != std::u32string_view::npos) {
      return c;
    }
    fail("invalid escape");
  }

  char32_t unicode_escape() {
    if (eat(U'{')) {
      uint32_t v = 0;
      size_t count = 0;
      while (is_hex(peek())) {
        v = v * 16 + hex_value(take());
        // Tested after each digit, so `v` cannot overflow however many leading zeros or digits the
        // braces hold.
        if (v > kMaxCodePoint) fail("invalid Unicode escape");
        ++count;
      }
      if (count == 0 || !eat(U'}')) fail("invalid Unicode escape");
      return v;
    }
    // Looks at four hex digits from an offset without consuming them, so a second escape that
    // turns out not to be a trail surrogate is left to be parsed on its own.
    const auto four = [this](size_t at) -> std::optional<char32_t> {
      char32_t v = 0;
      for (size_t k = 0; k < 4; ++k) {
        if (!is_hex(peek(at + k))) return std::nullopt;
        v = v * 16 + hex_value(peek(at + k));
      }
      return v;
    };
    const auto lead = four(0);
    if (!lead) fail("invalid Unicode escape");
    m_i += 4;
    // A surrogate pair written as two escapes is one code point.
    if (*lead >= 0xD800 && *lead <= 0xDBFF && peek() == U'\\' && peek(1) == U'u') {
      const auto trail = four(2);
      if (trail && *trail >= 0xDC00 && *trail <= 0xDFFF) {
        m_i += 6;
        return 0x10000 + ((*lead - 0xD800) << 10) + (*trail - 0xDC00);
      }
    }
    return *lead;
  }

  Node char_node(char32_t c) const {
    if (m_ignore_case) {
      // A character with case variants becomes a set, so matching needs no folding at run time:
      // "k" turns into "K", "k" and U+212A. One without variants, such as "5", stays a cheap
      // kChar.
      Ranges closed = case_closed({{c, c}});
      if (closed.size() != 1 || closed[0].first != closed[0].second) return set_node(closed);
    }
    Node n{Node::Kind::kChar};
    n.c = c;
    return n;
  }

  static Node set_node(Ranges set) {
    Node n{Node::Kind::kSet};
    n.set = std::move(set);
    return n;
  }

  // https://tc39.es/ecma262/#prod-ClassContents in UnicodeSetsMode, after "[".
  Ranges class_body() {
    const bool negate = eat(U'^');
    Ranges result;
    // An empty body is allowed: "[]" is the empty set and matches nothing, while "[^]" is its
    // complement and matches any character, line terminators included.
    if (peek() != U']') {
      bool single_operand = true;
      result = class_operand(true, single_operand);
      const auto at_operator = [this](char32_t op) { return peek() == op && peek(1) == op; };
      if (at_operator(U'&') || at_operator(U'-')) {
        const char32_t op = peek();
        // The first operand of "&&" or "--" is an operand, not a range.
        if (!single_operand) fail("invalid class set operation");
        // One class may chain a single operator, evaluated left to right. Switching, as in
        // "[\w&&\d--5]", ends this loop and fails at the check for "]" below.
        while (at_operator(op)) {
          m_i += 2;
          if (op == U'&' && peek() == U'&') fail("invalid class set operation");
          bool ignored = false;
          const Ranges operand = class_operand(false, ignored);
          result = op == U'&' ? intersected(result, operand) : subtracted(result, operand);
        }
        if (peek() != U']') fail("invalid class set operation");
      } else {
        while (!at_end() && peek() != U']') {
          // An operator after more than one operand is refused, so "[ab&&c]" is an error and has
          // to be written "[[ab]&&c]".
          if (at_operator(U'&') || at_operator(U'-')) fail("invalid class set operation");
          bool ignored = false;
          result = united(std::move(result), class_operand(true, ignored));
        }
      }
    }
    if (!eat(U']')) fail("unterminated character class");
    return negate ? complement(result) : result;
  }

  // A nested class, a class escape, a character, or (when `range_allowed`) a range "a-z";
  // `operand` is set false for a range.
  Ranges class_operand(bool range_allowed, bool& operand) {
    if (eat(U'[')) return class_body();
    if (peek() == U'\\') {
      if (const auto builtin = class_escape(peek(1))) {
        m_i += 2;
        return *builtin;
      }
      if (peek(1) == U'p' || peek(1) == U'P')
        fail("Unicode property escapes are not supported here");
      if (peek(1) == U'q') fail("class strings (\\q{...}) are not supported here");
    }
    const char32_t lo = class_character();
    char32_t hi = lo;
    // A "-" followed by another "-" is the subtraction operator, so in "[a--b]" the "a" stays a
    // single operand.
    if (range_allowed && peek() == U'-' && peek(1) != U'-') {
      ++m_i;
      hi = class_character();
      if (hi < lo) fail("range out of order in character class");
      operand = false;
    }
    Ranges r{{lo, hi}};
    // Each operand is closed over case before any set operation sees it, so with ignore_case
    // "[\w--k]" removes "K" and U+212A along with "k".
    return m_ignore_case ? case_closed(r) : r;
  }

  // https://tc39.es/ecma262/#prod-ClassSetCharacter
  char32_t class_character() {
    if (at_end()) fail("unterminated character class");
    const char32_t c = take();
    if (c == U'\\') return character_escape(take(), true);
    if (std::u32string_view(U"()[]{}/-|").find(c) != std::u32string_view::npos) {
      fail("a class must escape this character");
    }
    // Only doubled punctuators are refused: "[&]" is a plain character, "[!!]" is an error.
    if (peek() == c &&
        std::u32string_view(U"&!#$%*+,.:;<=>?@^`~").find(c) != std::u32string_view::npos) {
      fail("reserved double punctuator in character class");
    }
    return c;
  }

  std::u32string_view m_s;
  size_t m_i = 0;
  bool m_ignore_case;
  size_t m_groups = 0;
  std::vector<std::u32string> m_names;
};

// ---------------------------------------------------------------------------------------
// Program

// The number of instructions `n` compiles to, saturating past kMaxProgram.
size_t program_size(const Node& n) {
  // Saturating at kMaxProgram + 1 keeps nested counts such as "(?:a{1000}){1000}" from overflowing
  // while still reading as too large. The result is an upper bound, so code that passes the limit
  // cannot emit more than it.
  const auto add = [](size_t a, size_t b) { return std::min(a + b, kMaxProgram + 1); };
  const auto mul = [](size_t a, size_t b) {
    return b != 0 && a > kMaxProgram / b ? kMaxProgram + 1 : std::min(a * b, kMaxProgram + 1);
  };
  switch (n.kind) {
    case Node::Kind::kEmpty:
      return 0;
    case Node::Kind::kChar:
    case Node::Kind::kSet:
    case Node::Kind::kAny:
    case Node::Kind::kAssert:
      return 1;
    case Node::Kind::kConcat:
    case Node::Kind::kAlt: {
      // Two per alternative covers the kSplit before it and the kJump after it; the last one emits
      // neither.
      size_t size = n.kind == Node::Kind::kAlt ? 2 * n.children.size() : 0;
      for (const Node& c : n.children) size = add(size, program_size(c));
      return size;
    }
    case Node::Kind::kGroup:
      return add(program_size(n.children[0]), 2);
    case Node::Kind::kRepeat: {
      // The four extra instructions are the most one iteration adds: split, clear, save and
      // progress check. An unbounded tail counts as two iterations, which also covers its jump.
      // "a+" is counted as (1 + 4) * (1 + 2) = 15 and emits 4.
      const size_t iteration = add(program_size(n.children[0]), 4);
      const size_t optional = n.max == kInfinite ? 2 : n.max - n.min;
      return mul(iteration, add(n.min, optional));
    }
  }
  return 0;
}

class Compiler {
 public:
  // Writes straight into the Regexp being built. `slots` starts after the capture slots and grows
  // as repeats claim slots of their own.
  Compiler(std::vector<Regexp::Instruction>& program, std::vector<CharSet>& sets, size_t& slots)
      : m_program(program), m_sets(sets), m_slots(slots) {}

  void emit(const Node& n) {
    switch (n.kind) {
      case Node::Kind::kEmpty:
        break;
      case Node::Kind::kChar:
        push(Op::kChar, n.c);
        break;
      case Node::Kind::kSet: {
        CharSet set;
        set.ranges = n.set;
        for (const auto& [lo, hi] : n.set) {
          // Code points below 128 go into a two-word bitmap that contains() tests directly; higher
          // ones are found through the ranges.
          for (char32_t c = lo; c <= hi && c < 128; ++c)
            set.ascii[c / 64] |= uint64_t{1} << (c % 64);
        }
        m_sets.push_back(std::move(set));
        push(Op::kSet, static_cast<uint32_t>(m_sets.size() - 1));
        break;
      }
      case Node::Kind::kAny:
        push(Op::kAny);
        break;
      case Node::Kind::kAssert:
        push(n.assertion);
        break;
      case Node::Kind::kConcat:
        for (const Node& c : n.children) emit(c);
        break;
      case Node::Kind::kAlt: {
        std::vector<size_t> jumps;
        for (size_t i = 0; i < n.children.size(); ++i) {
          if (i + 1 == n.children.size()) {
            emit(n.children[i]);
            break;
          }
          const size_t split = push(Op::kSplit);
          // `next` is tried before `alt`, so earlier alternatives win. "a|b|c" becomes 0
          // split(1,3), 1 a, 2 jump 7, 3 split(4,6), 4 b, 5 jump 7, 6 c, and the following code
          // starts at 7.
          m_program[split].next = here();
          emit(n.children[i]);
          jumps.push_back(push(Op::kJump));
          m_program[split].alt = here();
        }
        for (size_t j : jumps) m_program[j].next = here();
        break;
      }
      case Node::Kind::kGroup:
        // Group g stores its start in slot 2g and its end in 2g + 1. A group inside a counted
        // repeat is emitted several times, and the copies share these slots, so the last iteration
        // decides the capture.
        if (n.group >= 0) push(Op::kSave, static_cast<uint32_t>(2 * n.group));
        emit(n.children[0]);
        if (n.group >= 0) push(Op::kSave, static_cast<uint32_t>(2 * n.group + 1));
        break;
      case Node::Kind::kRepeat:
        repeat(n);
        break;
    }
  }

  size_t push(Op op, uint32_t value = 0) {
    m_program.push_back(Regexp::Instruction{op, value, 0, 0});
    // Callers keep the index rather than a reference, because later pushes can move the vector's
    // storage.
    return m_program.size() - 1;
  }

 private:
  uint32_t here() const { return static_cast<uint32_t>(m_program.size()); }

  // https://tc39.es/ecma262/#sec-runtime-semantics-repeatmatcher-abstract-operation: each
  // repetition clears the captures inside it; one past the minimum count that matched
  // nothing fails.
  void repeat(const Node& n) {
    const Node& body = n.children[0];
    const bool check = nullable(body);
    // Claimed on each emission, so copies of an inner repeat written out by an outer count do not
    // share a start position.
    const auto slot = static_cast<uint32_t>(check ? m_slots++ : 0);
    const auto iteration = [&](bool optional) {
      if (n.end_group > n.first_group) {
        const size_t clear = push(Op::kClear, 2 * n.first_group);
        m_program[clear].alt = 2 * n.end_group;
      }
      // Only iterations past the minimum are checked for progress; the required ones may match the
      // empty string.
      if (optional && check) push(Op::kSave, slot);
      emit(body);
      if (optional && check) push(Op::kProgressCheck, slot);
    };
    for (uint32_t i = 0; i < n.min; ++i) iteration(false);
    std::vector<size_t> splits;
    if (n.max == kInfinite) {
      // "a+" becomes 0 a, 1 split(2,4), 2 a, 3 jump 1, 4 onwards. The body is written once more
      // for the loop, after the required copies.
      const size_t loop = push(Op::kSplit);
      splits.push_back(loop);
      iteration(true);
      m_program[push(Op::kJump)].next = static_cast<uint32_t>(loop);
    } else {
      for (uint32_t i = n.min; i < n.max; ++i) {
        splits.push_back(push(Op::kSplit));
        iteration(true);
      }
    }
    // Patched last because the exit address is known only now. Leaving at any optional iteration
    // skips all the remaining ones; greedy and lazy differ only in which way is put in `next`.
    for (size_t s : splits) {
      const uint32_t body_start = static_cast<uint32_t>(s + 1);
      m_program[s].next = n.greedy ? body_start : here();
      m_program[s].alt = n.greedy ? here() : body_start;
    }
  }

  std::vector<Regexp::Instruction>& m_program;
  std::vector<CharSet>& m_sets;
  size_t& m_slots;
};

bool is_word(char32_t c, bool ignore_case) {
  if (c < 128) {
    return (c >= U'0' && c <= U'9') || ((c | 0x20) >= U'a' && (c | 0x20) <= U'z') || c == U'_';
  }
  // With "i", the characters whose case folding is a word character count too.
  return ignore_case && (c == 0x017F || c == 0x212A);
}

}  // namespace

bool is_identifier_code_point(char32_t c, bool first) {
  if (c == U'$' || c == U'_') return true;
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  // The zero-width non-joiner and joiner may appear in a JavaScript identifier, but not as its
  // first character.
  return c == 0x200C || c == 0x200D ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

bool Regexp::CharSet::contains(char32_t c) const {
  if (c < 128) return ((ascii[c / 64] >> (c % 64)) & 1) != 0;
  // upper_bound finds the first range that starts after `c`, so the only one that can hold `c` is
  // the one before it. This needs sorted, non-overlapping ranges.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const auto& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->second;
}

tl::expected<Regexp, std::string> Regexp::compile(std::u32string_view source, bool ignore_case) {
  try {
    Parser parser(source, ignore_case);
    const Node root = parser.run();
    // Runs before anything is emitted, so an oversized pattern costs no program memory. The extra
    // one is the final kMatch.
    if (program_size(root) + 1 > kMaxProgram) {
      return tl::unexpected(std::string("regular expression too large"));
    }
    Regexp r;
    r.m_groups = parser.groups();
    // Capture slots come first, two per group; the compiler adds progress slots behind them, so
    // match() can read captures by group index alone.
    r.m_slots = 2 * r.m_groups;
    r.m_ignore_case = ignore_case;
    Compiler compiler(r.m_program, r.m_sets, r.m_slots);
    compiler.emit(root);
    compiler.push(Op::kMatch);
    return r;
  } catch (const Failure& f) {
    return tl::unexpected(f.message);
  }
}

// A Pike VM: the threads alive at one input position, in priority order, each at its own
// instruction with its own capture slots; a thread that reaches an instruction another
// thread reached first at this position is dropped, since it can only do what that one does.
std::optional<std::vector<Regexp::Capture>> Regexp::match(std::string_view input) const {
  const size_t slots = m_slots;
  struct List {
    std::vector<uint32_t> pcs;
    std::vector<size_t> slots;
  };
  List current, next;
  // Holds the stamp under which each instruction was last visited. Raising `stamp` once per input
  // position empties the whole table without rewriting it, and bounds the work per position by the
  // program's length.
  std::vector<uint32_t> seen(m_program.size(), std::numeric_limits<uint32_t>::max());
  uint32_t stamp = 0;
  // The closure's work list: an instruction to go on at, or a slot to put back (`pc` is
  // kRestore) when the way that changed it is done.
  constexpr uint32_t kRestore = std::numeric_limits<uint32_t>::max();
  struct Work {
    uint32_t pc;
    uint32_t slot;
    size_t value;
  };
  std::vector<Work> work;
  std::vector<size_t> regs(slots, kUnset);

  constexpr char32_t kNone = 0xFFFFFFFF;
  const auto decode_at = [&](size_t pos, size_t& length) -> char32_t {
    if (pos >= input.size()) {
      length = 0;
      return kNone;
    }
    const utf8::Decoded d = utf8::decode(input.substr(pos));
    length = d.length;
    return d.code_point;
  };

  // Follows every instruction that consumes nothing from `start`, in priority order, and
  // adds the threads that wait for a character (or have matched) to `list`.
  const auto add = [&](List& list, uint32_t start, size_t pos, char32_t before, char32_t after) {
    // An explicit stack instead of recursion, so a long chain of splits cannot exhaust the call
    // stack.
    work.push_back(Work{start, 0, 0});
    while (!work.empty()) {
      const Work w = work.back();
      work.pop_back();
      if (w.pc == kRestore) {
        regs[w.slot] = w.value;
        continue;
      }
      uint32_t pc = w.pc;
      for (;;) {
        if (seen[pc] == stamp) break;
        seen[pc] = stamp;
        const Instruction& in = m_program[pc];
        bool alive = true;
        switch (in.op) {
          case Op::kJump:
            pc = in.next;
            continue;
          case Op::kSplit:
            // The second choice waits on the stack while the first is followed to its end. Restore
            // entries pushed in between lie above it, so they are undone before it resumes with
            // the registers it had at the split.
            work.push_back(Work{in.alt, 0, 0});
            pc = in.next;
            continue;
          case Op::kSave:
            work.push_back(Work{kRestore, in.value, regs[in.value]});
            regs[in.value] = pos;
            break;
          case Op::kClear:
            for (uint32_t s = in.value; s < in.alt; ++s) {
              work.push_back(Work{kRestore, s, regs[s]});
              regs[s] = kUnset;
            }
            break;
          case Op::kProgressCheck:
            // Equal positions mean the iteration consumed nothing. Ending the thread here is what
            // keeps a loop such as "(?:a*)*" from taking credit for empty rounds.
            alive = regs[in.value] != pos;
            break;
          case Op::kLineStart:
            alive = pos == 0;
            break;
          case Op::kLineEnd:
            alive = pos == input.size();
            break;
          case Op::kWordBoundary:
          case Op::kNotWordBoundary: {
            const bool boundary = (before != kNone && is_word(before, m_ignore_case)) !=
                                  (after != kNone && is_word(after, m_ignore_case));
            alive = boundary == (in.op == Op::kWordBoundary);
            break;
          }
          case Op::kChar:
          case Op::kSet:
          case Op::kAny:
          case Op::kMatch:
            list.pcs.push_back(pc);
            // Each waiting thread gets its own copy of the registers, in the same order as `pcs`:
            // thread t owns the `slots` values from index t * slots.
            list.slots.insert(list.slots.end(), regs.begin(), regs.end());
            alive = false;
            break;
        }
        if (!alive) break;
        ++pc;
      }
    }
  };

  size_t pos = 0, length = 0;
  char32_t c = decode_at(0, length);
  add(current, 0, 0, kNone, c);
  std::optional<std::vector<size_t>> matched;
  for (;;) {
    const bool at_end = pos == input.size();
    size_t after_length = 0;
    // The character after the current one is decoded ahead because word boundaries reached once
    // `c` is consumed look at both sides.
    const char32_t after = at_end ? kNone : decode_at(pos + length, after_length);
    next.pcs.clear();
    next.slots.clear();
    ++stamp;
    for (size_t t = 0; t < current.pcs.size(); ++t) {
      const Instruction& in = m_program[current.pcs[t]];
      const size_t* thread_slots = current.slots.data() + t * slots;
      if (in.op == Op::kMatch) {
        // A match counts only at the end of the input, and threads start only at position 0, so
        // the pattern must cover the whole string. "a" does not match "ab".
        if (at_end) {
          matched.emplace(thread_slots, thread_slots + slots);
          break;  // threads of lower priority cannot change the match
        }
        continue;
      }
      if (at_end) continue;
      const bool consumed = in.op == Op::kChar  ? c == in.value
                            : in.op == Op::kSet ? m_sets[in.value].contains(c)
                                                : !is_line_terminator(c);
      if (!consumed) continue;
      // add() works on `regs`, so the thread's own values are loaded first; it undoes its changes
      // before returning, but the next thread still brings a different set.
      std::copy(thread_slots, thread_slots + slots, regs.begin());
      add(next, current.pcs[t] + 1, pos + length, c, after);
    }
    // With no thread left, no later character can produce a match, so the rest of the input is not
    // read.
    if (at_end || next.pcs.empty()) break;
    std::swap(current, next);
    pos += length;
    c = after;
    length = after_length;
  }
  if (!matched) return std::nullopt;
  std::vector<Capture> captures(m_groups);
  for (size_t g = 0; g < m_groups; ++g) {
    const size_t start = (*matched)[2 * g], end = (*matched)[2 * g + 1];
    // Captures are byte offsets into `input`, end exclusive. A group that took no part, like the
    // one in "a|(b)" matched against "a", keeps an empty entry so indexes stay aligned.
    if (start != kUnset && end != kUnset) captures[g] = std::make_pair(start, end);
  }
  return captures;
}

}  // namespace quenlo::url
