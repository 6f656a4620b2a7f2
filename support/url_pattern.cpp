#include "support/url_pattern.h"

#include <unicode/uchar.h>

#include <array>
#include <stdexcept>

#include "support/url_pattern_regexp.h"
#include "support/utf8.h"

namespace quenlo::url {
namespace {

// Inside this file a pattern that cannot be built, or an input that cannot be matched, is
// reported by throwing this (the standard's TypeError); the public functions catch it and
// turn it into a PatternError or a non-match.
struct Failure {
  std::string message;
};

[[noreturn]] void throw_failure(std::string message) { throw Failure{std::move(message)}; }

// ---------------------------------------------------------------------------------------
// Text: patterns are parsed by code point.

// Broken UTF-8 reads as U+FFFD, one for each maximal subpart, as the URL parser reads it.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decode(s);
    out += d.code_point;
    s.remove_prefix(d.length);
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    utf8::append(out, cp);
  }
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};
bool is_special_scheme(std::string_view s) {
  for (auto scheme : kSpecialSchemes) {
    if (s == scheme) {
      return true;
    }
  }
  return false;
}
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Canonicalization of component values
// (https://urlpattern.spec.whatwg.org/#canon-encoding-callbacks). Each one gives what the URL
// parser would make of the value as that component.

using EncodeSet = std::array<bool, 256>;
constexpr EncodeSet make_set(const char* extra) {
  EncodeSet set{};
  for (int c = 0; c < 256; ++c) {
    set[c] = c < 0x20 || c > 0x7E;
  }
  for (const char* p = extra; *p != '\0'; ++p) {
    set[static_cast<unsigned char>(*p)] = true;
  }
  return set;
}
constexpr EncodeSet kC0Set = make_set("");
constexpr EncodeSet kFragmentSet = make_set(" \"<>`");
constexpr EncodeSet kSpecialQuerySet = make_set(" \"#<>'");
constexpr EncodeSet kUserinfoSet = make_set(" \"#<>?^`{}/:;=@[\\]|");

std::string encode(std::string_view s, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (set[c]) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// The URL parser drops tabs and newlines wherever they are, also when it parses a single
// component.
std::string strip_tab_newline(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string canonicalize_protocol(std::string_view value) {
  if (value.empty()) {
    return {};
  }
  auto url = parse(std::string(value) + "://dummy.invalid/");
  if (!url) {
    throw_failure("invalid protocol: " + std::string(value));
  }
  return std::string(url->scheme());
}

std::string canonicalize_username(std::string_view value) {
  return encode(strip_tab_newline(value), kUserinfoSet);
}

std::string canonicalize_hash(std::string_view value) {
  return encode(strip_tab_newline(value), kFragmentSet);
}

std::string canonicalize_search(std::string_view value) {
  return encode(strip_tab_newline(value), kSpecialQuerySet);
}

std::string canonicalize_opaque_pathname(std::string_view value) {
  return encode(strip_tab_newline(value), kC0Set);
}

// The host state of the URL parser, started on its own: the host ends at "/", "?", "#" (and
// "\" for special schemes); a ":" outside brackets is an error.
std::string canonicalize_hostname(std::string_view raw, std::string_view protocol) {
  if (raw.empty()) {
    return {};
  }
  const std::string value = strip_tab_newline(raw);
  const bool special = protocol.empty() || is_special_scheme(protocol);
  size_t end = 0;
  bool brackets = false;
  for (; end < value.size(); ++end) {
    const char c = value[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
      break;
    }
    if (c == '[') {
      brackets = true;
    }
    if (c == ']') {
      brackets = false;
    }
    if (c == ':' && !brackets) {
      throw_failure("invalid hostname: " + value);
    }
  }
  const std::string host = value.substr(0, end);
  if (host.empty()) {
    if (special) {
      throw_failure("invalid hostname: " + value);
    }
    return {};
  }
  // "@" would be read as the end of user info below; in a host it is simply forbidden.
  if (host.find('@') != std::string::npos) {
    throw_failure("invalid hostname: " + value);
  }
  auto url = parse((special ? "https://" : "foo://") + host + "/");
  if (!url || url->hostname().empty()) {
    throw_failure("invalid hostname: " + value);
  }
  return url->hostname();
}

std::string canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') {
      throw_failure("invalid IPv6 hostname: " + std::string(value));
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

// The port state of the URL parser, started on its own: the leading digits are the port and
// whatever follows them is ignored; a value that does not start with a digit is an error.
std::string canonicalize_port(std::string_view raw, std::string_view protocol) {
  if (raw.empty()) {
    return {};
  }
  const std::string value = strip_tab_newline(raw);
  uint32_t port = 0;
  size_t digits = 0;
  for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
    port = port * 10 + static_cast<uint32_t>(value[digits] - '0');
    if (port > 65535) {
      throw_failure("invalid port: " + value);
    }
  }
  if (digits == 0) {
    throw_failure("invalid port: " + value);
  }
  if (default_port(protocol) == static_cast<int>(port)) {
    return {};
  }
  return std::to_string(port);
}

// The path as the URL parser makes it for a special URL ("https://dummy.invalid" followed by
// the path), "." and ".." resolved. A path that does not start with "/" is resolved behind
// "/-", which is then taken off again.
std::string canonicalize_pathname(std::string_view raw) {
  if (raw.empty()) {
    return {};
  }
  const bool leading_slash = raw.front() == '/';
  const std::string value = strip_tab_newline(raw);
  // As a lone component, "?", "#" and trailing spaces are path text; encode them first so
  // the whole-URL parser below sees them as such.
  std::string escaped;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    escaped += (c == '?' || c == '#' || c <= 0x20) ? encode(std::string_view(&ch, 1), kUserinfoSet)
                                                   : std::string(1, ch);
  }
  auto url = parse("https://dummy.invalid" + std::string(leading_slash ? "" : "/-") + escaped);
  if (!url) {
    throw_failure("invalid pathname: " + value);
  }
  std::string path = url->pathname();
  if (!leading_slash) {
    path.erase(0, std::min<size_t>(2, path.size()));
  }
  return path;
}

// ---------------------------------------------------------------------------------------
// Tokenizer (https://urlpattern.spec.whatwg.org/#tokenizing)

enum class TokenType : uint8_t {
  kOpen,
  kClose,
  kRegexp,
  kName,
  kChar,
  kEscapedChar,
  kOtherModifier,
  kAsterisk,
  kEnd,
  kInvalidChar
};

struct Token {
  TokenType type;
  size_t index;  // where the token starts in the input
  std::u32string value;
};

enum class TokenizePolicy : uint8_t { kStrict, kLenient };

bool is_valid_name_code_point(char32_t c, bool first) { return is_identifier_code_point(c, first); }

std::vector<Token> tokenize(std::u32string_view input, TokenizePolicy policy) {
  std::vector<Token> tokens;
  size_t index = 0;
  const auto add = [&](TokenType type, size_t next, size_t value_pos, size_t value_len) {
    tokens.push_back(Token{type, index, std::u32string(input.substr(value_pos, value_len))});
    index = next;
  };
  const auto add_default = [&](TokenType type, size_t next, size_t value_pos) {
    add(type, next, value_pos, next - value_pos);
  };
  const auto error = [&](size_t next, size_t value_pos) {
    if (policy == TokenizePolicy::kStrict) {
      throw_failure("invalid pattern");
    }
    add_default(TokenType::kInvalidChar, next, value_pos);
  };
  while (index < input.size()) {
    const char32_t c = input[index];
    const size_t next = index + 1;
    if (c == U'*') {
      add_default(TokenType::kAsterisk, next, index);
      continue;
    }
    if (c == U'+' || c == U'?') {
      add_default(TokenType::kOtherModifier, next, index);
      continue;
    }
    if (c == U'\\') {
      if (index == input.size() - 1) {
        error(next, index);
        continue;
      }
      add(TokenType::kEscapedChar, next + 1, next, 1);
      continue;
    }
    if (c == U'{') {
      add_default(TokenType::kOpen, next, index);
      continue;
    }
    if (c == U'}') {
      add_default(TokenType::kClose, next, index);
      continue;
    }
    if (c == U':') {
      size_t pos = next;
      while (pos < input.size() && is_valid_name_code_point(input[pos], pos == next)) {
        ++pos;
      }
      if (pos <= next) {
        error(next, index);
        continue;
      }
      add(TokenType::kName, pos, next, pos - next);
      continue;
    }
    if (c == U'(') {
      int depth = 1;
      size_t pos = next;
      bool failed = false;
      while (pos < input.size()) {
        const char32_t r = input[pos];
        if (r > 0x7F || (pos == next && r == U'?')) {
          error(next, index);
          failed = true;
          break;
        }
        if (r == U'\\') {
          if (pos == input.size() - 1 || input[pos + 1] > 0x7F) {
            error(next, index);
            failed = true;
            break;
          }
          pos += 2;
          continue;
        }
        if (r == U')') {
          if (--depth == 0) {
            ++pos;
            break;
          }
        } else if (r == U'(') {
          ++depth;
          if (pos == input.size() - 1 || input[pos + 1] != U'?') {
            error(next, index);
            failed = true;
            break;
          }
        }
        ++pos;
      }
      if (failed) {
        continue;
      }
      if (depth != 0) {
        error(next, index);
        continue;
      }
      const size_t length = pos - next - 1;
      if (length == 0) {
        error(next, index);
        continue;
      }
      add(TokenType::kRegexp, pos, next, length);
      continue;
    }
    add_default(TokenType::kChar, next, index);
  }
  add(TokenType::kEnd, index, index, 0);
  return tokens;
}

// ---------------------------------------------------------------------------------------
// Pattern parser (https://urlpattern.spec.whatwg.org/#parsing-patterns)

enum class PartType : uint8_t { kFixedText, kRegexp, kSegmentWildcard, kFullWildcard };
enum class Modifier : uint8_t { kNone, kOptional, kZeroOrMore, kOneOrMore };

struct Part {
  PartType type;
  std::u32string value;
  Modifier modifier = Modifier::kNone;
  std::u32string name, prefix, suffix;
};

struct Options {
  std::u32string delimiter;  // empty or one code point
  std::u32string prefix;     // empty or one code point
  bool ignore_case = false;
};

const Options kDefaultOptions{};
const Options kHostnameOptions{U".", U"", false};
const Options kPathnameOptions{U"/", U"/", false};

const std::u32string kFullWildcardRegexp = U".*";

using Encoder = std::string (*)(std::string_view, std::string_view);

std::u32string escape_regexp(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) {
    if (std::u32string_view(U".+*?^${}()[]|/\\").find(c) != std::u32string_view::npos) {
      out += U'\\';
    }
    out += c;
  }
  return out;
}

std::u32string escape_pattern(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) {
    if (std::u32string_view(U"+*?:{}()\\").find(c) != std::u32string_view::npos) {
      out += U'\\';
    }
    out += c;
  }
  return out;
}

std::u32string segment_wildcard_regexp(const Options& options) {
  return U"[^" + escape_regexp(options.delimiter) + U"]+?";
}

std::u32string modifier_string(Modifier m) {
  switch (m) {
    case Modifier::kOptional:
      return U"?";
    case Modifier::kZeroOrMore:
      return U"*";
    case Modifier::kOneOrMore:
      return U"+";
    case Modifier::kNone:
      break;
  }
  return U"";
}

class PatternParser {
 public:
  PatternParser(std::u32string_view input, const Options& options, Encoder encoder,
                std::string_view protocol)
      : m_tokens(tokenize(input, TokenizePolicy::kStrict)),
        m_encoder(encoder),
        m_protocol(protocol),
        m_options(options),
        m_segment_wildcard(segment_wildcard_regexp(options)) {}

  std::vector<Part> run() {
    while (m_index < m_tokens.size()) {
      const Token* char_token = try_consume(TokenType::kChar);
      const Token* name_token = try_consume(TokenType::kName);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token != nullptr || regexp_or_wildcard != nullptr) {
        std::u32string prefix = char_token != nullptr ? char_token->value : U"";
        if (!prefix.empty() && prefix != m_options.prefix) {
          m_pending += prefix;
          prefix.clear();
        }
        flush_pending();
        const Token* modifier = try_consume_modifier();
        add_part(prefix, name_token, regexp_or_wildcard, U"", modifier);
        continue;
      }
      const Token* fixed = char_token;
      if (fixed == nullptr) {
        fixed = try_consume(TokenType::kEscapedChar);
      }
      if (fixed != nullptr) {
        m_pending += fixed->value;
        continue;
      }
      if (try_consume(TokenType::kOpen) != nullptr) {
        const std::u32string prefix = consume_text();
        const Token* name = try_consume(TokenType::kName);
        const Token* rw = try_consume_regexp_or_wildcard(name);
        const std::u32string suffix = consume_text();
        consume_required(TokenType::kClose);
        const Token* modifier = try_consume_modifier();
        add_part(prefix, name, rw, suffix, modifier);
        continue;
      }
      flush_pending();
      consume_required(TokenType::kEnd);
    }
    return std::move(m_parts);
  }

 private:
  const Token* try_consume(TokenType type) {
    if (m_index >= m_tokens.size() || m_tokens[m_index].type != type) {
      return nullptr;
    }
    return &m_tokens[m_index++];
  }
  const Token* try_consume_modifier() {
    if (const Token* t = try_consume(TokenType::kOtherModifier)) {
      return t;
    }
    return try_consume(TokenType::kAsterisk);
  }
  const Token* try_consume_regexp_or_wildcard(const Token* name) {
    const Token* t = try_consume(TokenType::kRegexp);
    if (name == nullptr && t == nullptr) {
      t = try_consume(TokenType::kAsterisk);
    }
    return t;
  }
  void consume_required(TokenType type) {
    if (try_consume(type) == nullptr) {
      throw_failure("invalid pattern");
    }
  }
  std::u32string consume_text() {
    std::u32string result;
    for (;;) {
      const Token* t = try_consume(TokenType::kChar);
      if (t == nullptr) {
        t = try_consume(TokenType::kEscapedChar);
      }
      if (t == nullptr) {
        break;
      }
      result += t->value;
    }
    return result;
  }
  std::u32string encode_text(const std::u32string& s) const {
    return to_u32(m_encoder(to_utf8(s), m_protocol));
  }
  void flush_pending() {
    if (m_pending.empty()) {
      return;
    }
    Part part{PartType::kFixedText, encode_text(m_pending), Modifier::kNone, U"", U"", U""};
    m_pending.clear();
    m_parts.push_back(std::move(part));
  }
  void add_part(const std::u32string& prefix, const Token* name_token, const Token* rw,
                const std::u32string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::kNone;
    if (modifier_token != nullptr) {
      const char32_t m = modifier_token->value.empty() ? 0 : modifier_token->value[0];
      modifier = m == U'?'   ? Modifier::kOptional
                 : m == U'*' ? Modifier::kZeroOrMore
                             : Modifier::kOneOrMore;
    }
    if (name_token == nullptr && rw == nullptr && modifier == Modifier::kNone) {
      m_pending += prefix;
      return;
    }
    flush_pending();
    if (name_token == nullptr && rw == nullptr) {
      if (prefix.empty()) {
        return;
      }
      m_parts.push_back(Part{PartType::kFixedText, encode_text(prefix), modifier, U"", U"", U""});
      return;
    }
    std::u32string regexp_value;
    if (rw == nullptr) {
      regexp_value = m_segment_wildcard;
    } else if (rw->type == TokenType::kAsterisk) {
      regexp_value = kFullWildcardRegexp;
    } else {
      regexp_value = rw->value;
    }
    PartType type = PartType::kRegexp;
    if (regexp_value == m_segment_wildcard) {
      type = PartType::kSegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcardRegexp) {
      type = PartType::kFullWildcard;
      regexp_value.clear();
    }
    std::u32string name;
    if (name_token != nullptr) {
      name = name_token->value;
    } else {
      for (char c : std::to_string(m_next_numeric_name++)) {
        name += static_cast<char32_t>(c);
      }
    }
    for (const Part& p : m_parts) {
      if (p.type != PartType::kFixedText && p.name == name) {
        throw_failure("duplicate group name");
      }
    }
    m_parts.push_back(Part{type, std::move(regexp_value), modifier, name, encode_text(prefix),
                           encode_text(suffix)});
  }

  std::vector<Token> m_tokens;
  Encoder m_encoder;
  std::string m_protocol;
  const Options& m_options;
  std::u32string m_segment_wildcard;
  std::vector<Part> m_parts;
  std::u32string m_pending;
  size_t m_index = 0;
  size_t m_next_numeric_name = 0;
};

// https://urlpattern.spec.whatwg.org/#generate-a-regular-expression-and-name-list
std::u32string generate_regexp(const std::vector<Part>& parts, const Options& options,
                               std::vector<std::string>& names,
                               std::vector<size_t>& group_indices) {
  size_t captures = 0;
  const std::u32string segment = segment_wildcard_regexp(options);
  std::u32string result = U"^";
  for (const Part& part : parts) {
    if (part.type == PartType::kFixedText) {
      if (part.modifier == Modifier::kNone) {
        result += escape_regexp(part.value);
      } else {
        result += U"(?:" + escape_regexp(part.value) + U")" + modifier_string(part.modifier);
      }
      continue;
    }
    names.push_back(to_utf8(part.name));
    group_indices.push_back(++captures);
    std::u32string value = part.value;
    if (part.type == PartType::kRegexp) {
      // Named groups inside a custom expression capture too, and move the later groups'
      // numbers on.
      auto custom = Regexp::compile(value, options.ignore_case);
      if (!custom) {
        throw_failure("invalid regular expression \"" + to_utf8(value) + "\": " + custom.error());
      }
      captures += custom->group_count();
    }
    if (part.type == PartType::kSegmentWildcard) {
      value = segment;
    }
    if (part.type == PartType::kFullWildcard) {
      value = kFullWildcardRegexp;
    }
    const bool simple_modifier =
        part.modifier == Modifier::kNone || part.modifier == Modifier::kOptional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (simple_modifier) {
        result += U"(" + value + U")" + modifier_string(part.modifier);
      } else {
        result += U"((?:" + value + U")" + modifier_string(part.modifier) + U")";
      }
      continue;
    }
    const std::u32string prefix = escape_regexp(part.prefix);
    const std::u32string suffix = escape_regexp(part.suffix);
    const auto append = [&result](const auto&... pieces) { (result.append(pieces), ...); };
    if (simple_modifier) {
      append(U"(?:", prefix, U"(", value, U")", suffix, U")", modifier_string(part.modifier));
      continue;
    }
    append(U"(?:", prefix, U"((?:", value, U")(?:", suffix, prefix, U"(?:", value, U"))*)", suffix,
           U")");
    if (part.modifier == Modifier::kZeroOrMore) {
      result += U"?";
    }
  }
  result += U"$";
  return result;
}

// https://urlpattern.spec.whatwg.org/#generate-a-pattern-string
std::u32string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::u32string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::kFixedText) {
      if (part.modifier == Modifier::kNone) {
        result += escape_pattern(part.value);
      } else {
        result += U"{" + escape_pattern(part.value) + U"}" + modifier_string(part.modifier);
      }
      continue;
    }
    const bool custom_name = !part.name.empty() && !is_ascii_digit(part.name[0]);
    bool needs_grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    if (!needs_grouping && custom_name && part.type == PartType::kSegmentWildcard &&
        part.modifier == Modifier::kNone && next != nullptr && next->prefix.empty() &&
        next->suffix.empty()) {
      if (next->type == PartType::kFixedText) {
        needs_grouping = !next->value.empty() && is_valid_name_code_point(next->value[0], false);
      } else {
        needs_grouping = !next->name.empty() && is_ascii_digit(next->name[0]);
      }
    }
    if (!needs_grouping && part.prefix.empty() && previous != nullptr &&
        previous->type == PartType::kFixedText && !previous->value.empty() &&
        !options.prefix.empty() && previous->value.back() == options.prefix[0]) {
      needs_grouping = true;
    }
    if (needs_grouping) {
      result += U"{";
    }
    result += escape_pattern(part.prefix);
    if (custom_name) {
      result += U":" + part.name;
    }
    if (part.type == PartType::kRegexp) {
      result += U"(" + part.value + U")";
    } else if (part.type == PartType::kSegmentWildcard && !custom_name) {
      result += U"(" + segment_wildcard_regexp(options) + U")";
    } else if (part.type == PartType::kFullWildcard) {
      if (!custom_name &&
          (previous == nullptr || previous->type == PartType::kFixedText ||
           previous->modifier != Modifier::kNone || needs_grouping || !part.prefix.empty())) {
        result += U"*";
      } else {
        result += U"(" + kFullWildcardRegexp + U")";
      }
    }
    if (part.type == PartType::kSegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(part.suffix[0], false)) {
      result += U"\\";
    }
    result += escape_pattern(part.suffix);
    if (needs_grouping) {
      result += U"}";
    }
    result += modifier_string(part.modifier);
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Components (https://urlpattern.spec.whatwg.org/#compile-a-component)

struct UrlPattern::Component {
  // Most components are fixed text ("https", "localhost", "" for an empty port) or "*"; they
  // are compared without the regular expression.
  enum class Kind : uint8_t { kFixed, kAnything, kRegexp };
  std::string pattern;
  Kind kind = Kind::kRegexp;
  std::string fixed;  // kFixed: the text
  std::optional<Regexp> regexp;
  std::vector<std::string> group_names;
  std::vector<size_t> group_indices;  // the capture group of each name, from 1
  bool has_regexp_groups = false;

  // The groups of a match, or nothing.
  std::optional<std::vector<std::optional<std::string>>> exec(std::string_view input) const {
    std::vector<std::optional<std::string>> groups;
    switch (kind) {
      case Kind::kFixed:
        if (input != fixed) {
          return std::nullopt;
        }
        return groups;
      case Kind::kAnything:
        groups.emplace_back(std::string(input));
        return groups;
      case Kind::kRegexp:
        break;
    }
    auto match = regexp->match(input);
    if (!match) {
      return std::nullopt;
    }
    for (size_t i : group_indices) {
      const Regexp::Capture& capture = (*match)[i - 1];
      if (capture) {
        groups.emplace_back(
            std::string(input.substr(capture->first, capture->second - capture->first)));
      } else {
        groups.emplace_back();
      }
    }
    return groups;
  }
};

namespace {

using Component = UrlPattern::Component;

std::shared_ptr<const Component> compile_component(const std::string& input, Encoder encoder,
                                                   const Options& options,
                                                   std::string_view protocol = {}) {
  auto parts = PatternParser(to_u32(input), options, encoder, protocol).run();
  auto component = std::make_shared<Component>();
  const std::u32string regexp =
      generate_regexp(parts, options, component->group_names, component->group_indices);
  auto compiled = Regexp::compile(regexp, options.ignore_case);
  if (!compiled) {
    throw_failure("invalid regular expression in pattern \"" + input + "\": " + compiled.error());
  }
  const bool one_part = parts.size() == 1 && parts[0].modifier == Modifier::kNone;
  if (parts.empty() && !options.ignore_case) {
    component->kind = Component::Kind::kFixed;
  } else if (one_part && parts[0].type == PartType::kFixedText && !options.ignore_case) {
    component->kind = Component::Kind::kFixed;
    component->fixed = to_utf8(parts[0].value);
  } else if (one_part && parts[0].type == PartType::kFullWildcard && parts[0].prefix.empty() &&
             parts[0].suffix.empty()) {
    component->kind = Component::Kind::kAnything;
  } else {
    component->regexp = std::move(*compiled);
  }
  component->pattern = to_utf8(generate_pattern_string(parts, options));
  for (const Part& p : parts) {
    component->has_regexp_groups |= p.type == PartType::kRegexp;
  }
  return component;
}

bool matches_special_scheme(const Component& protocol) {
  for (auto scheme : kSpecialSchemes) {
    if (protocol.exec(scheme)) {
      return true;
    }
  }
  return false;
}

// The encoders as the pattern parser calls them: a fixed text part and the protocol.
std::string enc_protocol(std::string_view v, std::string_view) { return canonicalize_protocol(v); }
std::string enc_username(std::string_view v, std::string_view) { return canonicalize_username(v); }
std::string enc_hostname(std::string_view v, std::string_view p) {
  return canonicalize_hostname(v, p);
}
std::string enc_ipv6(std::string_view v, std::string_view) { return canonicalize_ipv6_hostname(v); }
std::string enc_port(std::string_view v, std::string_view p) { return canonicalize_port(v, p); }
std::string enc_pathname(std::string_view v, std::string_view) { return canonicalize_pathname(v); }
std::string enc_opaque(std::string_view v, std::string_view) {
  return canonicalize_opaque_pathname(v);
}
std::string enc_search(std::string_view v, std::string_view) { return canonicalize_search(v); }
std::string enc_hash(std::string_view v, std::string_view) { return canonicalize_hash(v); }

// ---------------------------------------------------------------------------------------
// The constructor string parser (https://urlpattern.spec.whatwg.org/#constructor-string-parsing)

class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(std::u32string_view input)
      : m_input(input), m_tokens(tokenize(input, TokenizePolicy::kLenient)) {}

  UrlPatternInit run() {
    while (m_token_index < m_tokens.size()) {
      m_token_increment = 1;
      if (m_tokens[m_token_index].type == TokenType::kEnd) {
        if (m_state == State::kInit) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          } else if (is_search_prefix()) {
            change_state(State::kSearch, 1);
          } else {
            change_state(State::kPathname, 0);
          }
          m_token_index += m_token_increment;
          continue;
        }
        if (m_state == State::kAuthority) {
          rewind();
          m_state = State::kHostname;
          m_token_index += m_token_increment;
          continue;
        }
        change_state(State::kDone, 0);
        break;
      }
      if (m_tokens[m_token_index].type == TokenType::kOpen) {
        ++m_group_depth;
        m_token_index += m_token_increment;
        continue;
      }
      if (m_group_depth > 0) {
        if (m_tokens[m_token_index].type == TokenType::kClose) {
          --m_group_depth;
        } else {
          m_token_index += m_token_increment;
          continue;
        }
      }
      switch (m_state) {
        case State::kInit:
          if (is_pattern_char(m_token_index, U':')) {
            rewind();
            m_state = State::kProtocol;
          }
          break;
        case State::kProtocol:
          if (is_pattern_char(m_token_index, U':')) {
            compute_protocol_special();
            State next = State::kPathname;
            int skip = 1;
            if (is_pattern_char(m_token_index + 1, U'/') &&
                is_pattern_char(m_token_index + 2, U'/')) {
              next = State::kAuthority;
              skip = 3;
            } else if (m_protocol_special) {
              next = State::kAuthority;
            }
            change_state(next, skip);
          }
          break;
        case State::kAuthority:
          if (is_pattern_char(m_token_index, U'@')) {
            rewind();
            m_state = State::kUsername;
          } else if (is_pattern_char(m_token_index, U'/') || is_search_prefix() ||
                     is_hash_prefix()) {
            rewind();
            m_state = State::kHostname;
          }
          break;
        case State::kUsername:
          if (is_pattern_char(m_token_index, U':')) {
            change_state(State::kPassword, 1);
          } else if (is_pattern_char(m_token_index, U'@')) {
            change_state(State::kHostname, 1);
          }
          break;
        case State::kPassword:
          if (is_pattern_char(m_token_index, U'@')) {
            change_state(State::kHostname, 1);
          }
          break;
        case State::kHostname:
          if (is_pattern_char(m_token_index, U'[')) {
            ++m_ipv6_depth;
          } else if (is_pattern_char(m_token_index, U']')) {
            --m_ipv6_depth;
          } else if (is_pattern_char(m_token_index, U':') && m_ipv6_depth == 0) {
            change_state(State::kPort, 1);
          } else if (is_pattern_char(m_token_index, U'/')) {
            change_state(State::kPathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          }
          break;
        case State::kPort:
          if (is_pattern_char(m_token_index, U'/')) {
            change_state(State::kPathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          }
          break;
        case State::kPathname:
          if (is_search_prefix()) {
            change_state(State::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          }
          break;
        case State::kSearch:
          if (is_hash_prefix()) {
            change_state(State::kHash, 1);
          }
          break;
        case State::kHash:
        case State::kDone:
          break;
      }
      m_token_index += m_token_increment;
    }
    if (m_result.hostname && !m_result.port) {
      m_result.port = "";
    }
    return std::move(m_result);
  }

 private:
  enum class State : uint8_t {
    kInit,
    kProtocol,
    kAuthority,
    kUsername,
    kPassword,
    kHostname,
    kPort,
    kPathname,
    kSearch,
    kHash,
    kDone
  };

  std::optional<std::string>* field(State s) {
    switch (s) {
      case State::kProtocol:
        return &m_result.protocol;
      case State::kUsername:
        return &m_result.username;
      case State::kPassword:
        return &m_result.password;
      case State::kHostname:
        return &m_result.hostname;
      case State::kPort:
        return &m_result.port;
      case State::kPathname:
        return &m_result.pathname;
      case State::kSearch:
        return &m_result.search;
      case State::kHash:
        return &m_result.hash;
      default:
        return nullptr;
    }
  }

  const Token& safe_token(size_t index) const {
    return index < m_tokens.size() ? m_tokens[index] : m_tokens.back();
  }
  bool is_pattern_char(size_t index, char32_t value) const {
    const Token& t = safe_token(index);
    if (t.value.size() != 1 || t.value[0] != value) {
      return false;
    }
    return t.type == TokenType::kChar || t.type == TokenType::kEscapedChar ||
           t.type == TokenType::kInvalidChar;
  }
  bool is_search_prefix() const {
    if (is_pattern_char(m_token_index, U'?')) {
      return true;
    }
    if (m_tokens[m_token_index].value != U"?") {
      return false;
    }
    if (m_token_index == 0) {
      return true;
    }
    const TokenType previous = safe_token(m_token_index - 1).type;
    return !(previous == TokenType::kName || previous == TokenType::kRegexp ||
             previous == TokenType::kClose || previous == TokenType::kAsterisk);
  }
  bool is_hash_prefix() const { return is_pattern_char(m_token_index, U'#'); }

  void rewind() {
    m_token_index = m_component_start;
    m_token_increment = 0;
  }

  std::string component_string() const {
    const size_t start = safe_token(m_component_start).index;
    const size_t end = m_tokens[m_token_index].index;
    return to_utf8(m_input.substr(start, end - start));
  }

  void compute_protocol_special() {
    const auto protocol = compile_component(component_string(), enc_protocol, kDefaultOptions);
    m_protocol_special = matches_special_scheme(*protocol);
  }

  void change_state(State next, int skip) {
    if (auto* f = field(m_state)) {
      *f = component_string();
    }
    if (m_state != State::kInit && next != State::kDone) {
      const bool before_host = m_state == State::kProtocol || m_state == State::kAuthority ||
                               m_state == State::kUsername || m_state == State::kPassword;
      if (before_host &&
          (next == State::kPort || next == State::kPathname || next == State::kSearch ||
           next == State::kHash) &&
          !m_result.hostname) {
        m_result.hostname = "";
      }
      const bool before_path =
          before_host || m_state == State::kHostname || m_state == State::kPort;
      if (before_path && (next == State::kSearch || next == State::kHash) && !m_result.pathname) {
        m_result.pathname = m_protocol_special ? "/" : "";
      }
      if ((before_path || m_state == State::kPathname) && next == State::kHash &&
          !m_result.search) {
        m_result.search = "";
      }
    }
    m_state = next;
    m_token_index += static_cast<size_t>(skip);
    m_component_start = m_token_index;
    m_token_increment = 0;
  }

  std::u32string_view m_input;
  std::vector<Token> m_tokens;
  UrlPatternInit m_result;
  size_t m_component_start = 0;
  size_t m_token_index = 0;
  size_t m_token_increment = 1;
  int m_group_depth = 0;
  int m_ipv6_depth = 0;
  bool m_protocol_special = false;
  State m_state = State::kInit;
};

// ---------------------------------------------------------------------------------------
// Processing a URLPatternInit (https://urlpattern.spec.whatwg.org/#process-a-urlpatterninit)

enum class InitType : uint8_t { kPattern, kUrl };

std::string base_string(std::string_view s, InitType type) {
  if (type != InitType::kPattern) {
    return std::string(s);
  }
  return to_utf8(escape_pattern(to_u32(s)));
}

bool is_absolute_pathname(std::string_view s, InitType type) {
  if (s.empty()) {
    return false;
  }
  if (s[0] == '/') {
    return true;
  }
  if (type == InitType::kUrl || s.size() < 2) {
    return false;
  }
  return (s[0] == '\\' || s[0] == '{') && s[1] == '/';
}

UrlPatternInit process_init(const UrlPatternInit& init, InitType type) {
  UrlPatternInit result;
  if (type == InitType::kUrl) {
    result.protocol = result.username = result.password = result.hostname = result.port =
        result.pathname = result.search = result.hash = "";
  }
  std::optional<Url> base;
  if (init.base_url) {
    auto parsed = parse(*init.base_url);
    if (!parsed) {
      throw_failure("invalid base URL: " + *init.base_url);
    }
    base = std::move(*parsed);
    if (!init.protocol) {
      result.protocol = base_string(base->scheme(), type);
    }
    if (type != InitType::kPattern && !init.protocol && !init.hostname && !init.port &&
        !init.username) {
      result.username = base_string(base->username(), type);
    }
    if (type != InitType::kPattern && !init.protocol && !init.hostname && !init.port &&
        !init.username && !init.password) {
      result.password = base_string(base->password(), type);
    }
    if (!init.protocol && !init.hostname) {
      result.hostname = base_string(base->host_serialized().value_or(""), type);
    }
    if (!init.protocol && !init.hostname && !init.port) {
      result.port = base->port();
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname) {
      result.pathname = base_string(base->pathname(), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search) {
      const std::string search = base->search();
      result.search = base_string(search.empty() ? "" : search.substr(1), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search &&
        !init.hash) {
      const std::string hash = base->hash();
      result.hash = base_string(hash.empty() ? "" : hash.substr(1), type);
    }
  }
  const bool pattern = type == InitType::kPattern;
  if (init.protocol) {
    std::string v = *init.protocol;
    if (!v.empty() && v.back() == ':') {
      v.pop_back();
    }
    result.protocol = pattern ? v : canonicalize_protocol(v);
  }
  if (init.username) {
    result.username = pattern ? *init.username : canonicalize_username(*init.username);
  }
  if (init.password) {
    result.password = pattern ? *init.password : canonicalize_username(*init.password);
  }
  if (init.hostname) {
    result.hostname = pattern ? *init.hostname
                              : canonicalize_hostname(*init.hostname, result.protocol.value_or(""));
  }
  if (init.port) {
    result.port =
        pattern ? *init.port : canonicalize_port(*init.port, result.protocol.value_or(""));
  }
  if (init.pathname) {
    std::string path = *init.pathname;
    if (base && !base->has_opaque_path() && !is_absolute_pathname(path, type)) {
      const std::string base_path = base_string(base->pathname(), type);
      const size_t slash = base_path.rfind('/');
      if (slash != std::string::npos) {
        path = base_path.substr(0, slash + 1) + path;
      }
    }
    if (!pattern) {
      const std::string protocol = result.protocol.value_or("");
      path = protocol.empty() || is_special_scheme(protocol) ? canonicalize_pathname(path)
                                                             : canonicalize_opaque_pathname(path);
    }
    result.pathname = path;
  }
  if (init.search) {
    std::string v = *init.search;
    if (!v.empty() && v.front() == '?') {
      v.erase(0, 1);
    }
    result.search = pattern ? v : canonicalize_search(v);
  }
  if (init.hash) {
    std::string v = *init.hash;
    if (!v.empty() && v.front() == '#') {
      v.erase(0, 1);
    }
    result.hash = pattern ? v : canonicalize_hash(v);
  }
  return result;
}

bool hostname_is_ipv6(std::string_view s) {
  if (s.size() < 2) {
    return false;
  }
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

}  // namespace

// https://urlpattern.spec.whatwg.org/#urlpattern-initialize
tl::expected<UrlPattern, PatternError> UrlPattern::create(const UrlPatternInit& input,
                                                          UrlPatternOptions options) {
  try {
    UrlPatternInit init = process_init(input, InitType::kPattern);
    for (auto* f : {&init.protocol, &init.username, &init.password, &init.hostname, &init.port,
                    &init.pathname, &init.search, &init.hash}) {
      if (!*f) {
        *f = "*";
      }
    }
    if (is_special_scheme(*init.protocol) && default_port(*init.protocol) &&
        *init.port == std::to_string(*default_port(*init.protocol))) {
      init.port = "";
    }
    UrlPattern p;
    p.m_protocol = compile_component(*init.protocol, enc_protocol, kDefaultOptions);
    p.m_username = compile_component(*init.username, enc_username, kDefaultOptions);
    p.m_password = compile_component(*init.password, enc_username, kDefaultOptions);
    p.m_hostname = hostname_is_ipv6(*init.hostname)
                       ? compile_component(*init.hostname, enc_ipv6, kHostnameOptions)
                       : compile_component(*init.hostname, enc_hostname, kHostnameOptions);
    p.m_port = compile_component(*init.port, enc_port, kDefaultOptions);
    Options compile_options = kDefaultOptions;
    compile_options.ignore_case = options.ignore_case;
    if (matches_special_scheme(*p.m_protocol)) {
      Options path_options = kPathnameOptions;
      path_options.ignore_case = options.ignore_case;
      p.m_pathname = compile_component(*init.pathname, enc_pathname, path_options);
    } else {
      p.m_pathname = compile_component(*init.pathname, enc_opaque, compile_options);
    }
    p.m_search = compile_component(*init.search, enc_search, compile_options);
    p.m_hash = compile_component(*init.hash, enc_hash, compile_options);
    return p;
  } catch (const Failure& f) {
    return tl::unexpected(PatternError{f.message});
  } catch (const std::exception& e) {
    return tl::unexpected(PatternError{std::string("invalid pattern: ") + e.what()});
  }
}

tl::expected<UrlPattern, PatternError> UrlPattern::create(std::string_view pattern,
                                                          std::optional<std::string_view> base_url,
                                                          UrlPatternOptions options) {
  UrlPatternInit init;
  try {
    const std::u32string input = to_u32(pattern);
    init = ConstructorStringParser(input).run();
  } catch (const Failure& f) {
    return tl::unexpected(PatternError{f.message});
  } catch (const std::exception& e) {
    return tl::unexpected(PatternError{std::string("invalid pattern: ") + e.what()});
  }
  if (!base_url && !init.protocol) {
    return tl::unexpected(
        PatternError{"a relative pattern needs a base URL: " + std::string(pattern)});
  }
  if (base_url) {
    init.base_url = std::string(*base_url);
  }
  return create(init, options);
}

namespace {

struct Values {
  std::string protocol, username, password, hostname, port, pathname, search, hash;
};

Values values_of(const Url& url) {
  Values v;
  v.protocol = std::string(url.scheme());
  v.username = url.username();
  v.password = url.password();
  v.hostname = url.host_serialized().value_or("");
  v.port = url.port();
  v.pathname = url.pathname();
  const std::string search = url.search();
  v.search = search.empty() ? "" : search.substr(1);
  const std::string hash = url.hash();
  v.hash = hash.empty() ? "" : hash.substr(1);
  return v;
}

}  // namespace

// https://urlpattern.spec.whatwg.org/#url-pattern-match
std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  const Values v = values_of(url);
  UrlPatternResult result;
  const std::pair<const Component*, std::pair<const std::string*, UrlPatternComponentResult*>>
      components[] = {
          {m_protocol.get(), {&v.protocol, &result.protocol}},
          {m_username.get(), {&v.username, &result.username}},
          {m_password.get(), {&v.password, &result.password}},
          {m_hostname.get(), {&v.hostname, &result.hostname}},
          {m_port.get(), {&v.port, &result.port}},
          {m_pathname.get(), {&v.pathname, &result.pathname}},
          {m_search.get(), {&v.search, &result.search}},
          {m_hash.get(), {&v.hash, &result.hash}},
      };
  for (const auto& [component, io] : components) {
    auto groups = component->exec(*io.first);
    if (!groups) {
      return std::nullopt;
    }
    io.second->input = *io.first;
    for (size_t i = 0; i < groups->size(); ++i) {
      io.second->groups.emplace_back(component->group_names[i], std::move((*groups)[i]));
    }
  }
  return result;
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input,
                                                 std::optional<std::string_view> base_url) const {
  std::optional<Url> base;
  if (base_url) {
    auto parsed = parse(*base_url);
    if (!parsed) {
      return std::nullopt;
    }
    base = std::move(*parsed);
  }
  auto url = parse(input, base ? &*base : nullptr);
  if (!url) {
    return std::nullopt;
  }
  return exec(*url);
}

tl::expected<std::optional<UrlPatternResult>, PatternError> UrlPattern::exec(
    const UrlPatternInit& input, std::optional<std::string_view> base_url) const {
  if (base_url) {
    return tl::unexpected(PatternError{"a base URL cannot be given with component values"});
  }
  UrlPatternInit applied;
  try {
    applied = process_init(input, InitType::kUrl);
  } catch (const Failure&) {
    return std::optional<UrlPatternResult>();
  }
  UrlPatternResult result;
  const std::pair<const Component*, std::pair<const std::string*, UrlPatternComponentResult*>>
      components[] = {
          {m_protocol.get(), {&*applied.protocol, &result.protocol}},
          {m_username.get(), {&*applied.username, &result.username}},
          {m_password.get(), {&*applied.password, &result.password}},
          {m_hostname.get(), {&*applied.hostname, &result.hostname}},
          {m_port.get(), {&*applied.port, &result.port}},
          {m_pathname.get(), {&*applied.pathname, &result.pathname}},
          {m_search.get(), {&*applied.search, &result.search}},
          {m_hash.get(), {&*applied.hash, &result.hash}},
      };
  for (const auto& [component, io] : components) {
    auto groups = component->exec(*io.first);
    if (!groups) {
      return std::optional<UrlPatternResult>();
    }
    io.second->input = *io.first;
    for (size_t i = 0; i < groups->size(); ++i) {
      io.second->groups.emplace_back(component->group_names[i], std::move((*groups)[i]));
    }
  }
  return std::optional<UrlPatternResult>(std::move(result));
}

bool UrlPattern::test(const Url& url) const { return exec(url).has_value(); }

bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
  return exec(input, base_url).has_value();
}

tl::expected<bool, PatternError> UrlPattern::test(const UrlPatternInit& input,
                                                  std::optional<std::string_view> base_url) const {
  auto result = exec(input, base_url);
  if (!result) {
    return tl::unexpected(result.error());
  }
  return result->has_value();
}

const std::string& UrlPattern::protocol() const { return m_protocol->pattern; }
const std::string& UrlPattern::username() const { return m_username->pattern; }
const std::string& UrlPattern::password() const { return m_password->pattern; }
const std::string& UrlPattern::hostname() const { return m_hostname->pattern; }
const std::string& UrlPattern::port() const { return m_port->pattern; }
const std::string& UrlPattern::pathname() const { return m_pathname->pattern; }
const std::string& UrlPattern::search() const { return m_search->pattern; }
const std::string& UrlPattern::hash() const { return m_hash->pattern; }

bool UrlPattern::has_regexp_groups() const {
  for (const auto* c : {&m_protocol, &m_username, &m_password, &m_hostname, &m_port, &m_pathname,
                        &m_search, &m_hash}) {
    if ((*c)->has_regexp_groups) {
      return true;
    }
  }
  return false;
}

}  // namespace quenlo::url
