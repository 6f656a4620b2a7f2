#include "support/url.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "support/ascii.h"
#include "support/utf8.h"

namespace quenlo::url {
namespace {

using Result = tl::expected<Url, ParseError>;

tl::unexpected<ParseError> fail(const char* why) {
  return tl::unexpected(ParseError{std::string("invalid URL: ") + why});
}

// ---------------------------------------------------------------------------------------
// Code point classes (https://infra.spec.whatwg.org/#code-points)

constexpr bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr unsigned hex_value(unsigned char c) {
  return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

using ascii::iequals;
using ascii::to_lower;

// ---------------------------------------------------------------------------------------
// Percent-encode sets (https://url.spec.whatwg.org/#percent-encoded-bytes). Every set
// contains the C0 controls and every byte above 0x7E; the input is valid UTF-8 by the time it
// is encoded, so encoding byte by byte equals encoding each code point's UTF-8 bytes.

using EncodeSet = std::array<bool, 256>;

constexpr EncodeSet make_set(const char* extra, const EncodeSet* base = nullptr) {
  EncodeSet set{};
  if (base != nullptr) {
    set = *base;
  } else {
    for (int c = 0; c < 256; ++c) {
      set[c] = c < 0x20 || c > 0x7E;
    }
  }
  for (const char* p = extra; *p != '\0'; ++p) {
    set[static_cast<unsigned char>(*p)] = true;
  }
  return set;
}

constexpr EncodeSet kC0ControlSet = make_set("");
constexpr EncodeSet kFragmentSet = make_set(" \"<>`", &kC0ControlSet);
constexpr EncodeSet kQuerySet = make_set(" \"#<>", &kC0ControlSet);
constexpr EncodeSet kSpecialQuerySet = make_set("'", &kQuerySet);
constexpr EncodeSet kPathSet = make_set("?^`{}", &kQuerySet);
constexpr EncodeSet kUserinfoSet = make_set("/:;=@[\\]|", &kPathSet);

void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Runs of bytes outside the set go in with one append each.
void append_encoded(std::string& out, std::string_view s, const EncodeSet& set) {
  size_t i = 0;
  while (i < s.size()) {
    size_t plain_end = i;
    while (plain_end < s.size() && !set[static_cast<unsigned char>(s[plain_end])]) {
      ++plain_end;
    }
    out.append(s.data() + i, plain_end - i);
    if (plain_end == s.size()) {
      break;
    }
    percent_encode_byte(out, static_cast<unsigned char>(s[plain_end]));
    i = plain_end + 1;
  }
}

// Bytes that end a run a state reads in one go (the state then looks at that byte alone).
using ByteSet = std::array<bool, 256>;

constexpr ByteSet make_stops(const char* stops) {
  ByteSet set{};
  for (const char* p = stops; *p != '\0'; ++p) {
    set[static_cast<unsigned char>(*p)] = true;
  }
  return set;
}

// Anything but a letter, a digit, "+", "-" or "." ends a scheme.
constexpr ByteSet kSchemeStops = [] {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    set[c] = !(is_ascii_alpha(b) || is_ascii_digit(b) || b == '+' || b == '-' || b == '.');
  }
  return set;
}();
// A backslash ends a run even where only special URLs treat it as a slash: the state decides.
constexpr ByteSet kAuthorityStops = make_stops("@/\\?#");
constexpr ByteSet kHostStops = make_stops(":[]/\\?#");

// The index of the first byte at or after `from` that is in `stops`, or the size of `s`.
size_t run_end(std::string_view s, size_t from, const ByteSet& stops) {
  while (from < s.size() && !stops[static_cast<unsigned char>(s[from])]) {
    ++from;
  }
  return from;
}

// What a state that percent-encodes does with each byte, so that one scan finds both the
// bytes to encode and the end of the run: 0 is a byte taken as it is.
constexpr uint8_t kEncode = 1, kStop = 2;
using RunTable = std::array<uint8_t, 256>;

constexpr RunTable make_run(const EncodeSet& set, const char* stops) {
  RunTable table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = set[c] ? kEncode : 0;
  }
  for (const char* p = stops; *p != '\0'; ++p) {
    table[static_cast<unsigned char>(*p)] |= kStop;
  }
  return table;
}

constexpr RunTable kPathRun = make_run(kPathSet, "/\\?#");
constexpr RunTable kOpaquePathRun = make_run(kC0ControlSet, "?# ");
constexpr RunTable kQueryRun = make_run(kQuerySet, "#");
constexpr RunTable kSpecialQueryRun = make_run(kSpecialQuerySet, "#");

// Appends s[from] and the bytes after it up to the next stop, percent-encoding those the
// table marks; returns the index of the stop, or the size of `s`. The byte at `from` is the
// one the state is looking at, so it is taken even when the table marks it as a stop.
size_t append_run(std::string& out, std::string_view s, size_t from, const RunTable& table) {
  size_t i = from;
  if ((table[static_cast<unsigned char>(s[i])] & kEncode) != 0) {
    percent_encode_byte(out, static_cast<unsigned char>(s[i]));
    ++i;
  }
  for (;;) {
    size_t plain_end = i + (i == from ? 1 : 0);
    while (plain_end < s.size() && table[static_cast<unsigned char>(s[plain_end])] == 0) {
      ++plain_end;
    }
    out.append(s.data() + i, plain_end - i);
    if (plain_end == s.size() || (table[static_cast<unsigned char>(s[plain_end])] & kStop) != 0) {
      return plain_end;
    }
    percent_encode_byte(out, static_cast<unsigned char>(s[plain_end]));
    i = plain_end + 1;
  }
}

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// UTF-8 repair. Pages hand the engine Unicode strings; bytes that are not UTF-8 can only
// come from elsewhere, and are read the way the Encoding Standard's UTF-8 decoder reads
// them: each maximal invalid subpart becomes U+FFFD.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 when none starts there; `bad` receives the
// length of the maximal invalid subpart in that case.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return 1;
  }
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) {
      lo = 0xA0;
    }
    if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) {
      lo = 0x90;
    }
    if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) {
      break;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) {
      break;
    }
    lo = 0x80, hi = 0xBF;
  }
  if (k == need + 1) {
    return k;
  }
  bad = k;
  return 0;
}

// Empty when `s` is valid UTF-8 (the common case, no copy); otherwise the repaired text.
std::optional<std::string> repair_utf8(std::string_view s) {
  // ASCII, the usual case, is skipped eight bytes at a time.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) {
      break;
    }
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    ++i;
  }
  std::optional<std::string> out;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      if (out) {
        *out += s[i];
      }
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = utf8_sequence(s, i, bad);
    if (len == 0) {
      if (!out) {
        out.emplace(s.substr(0, i));
      }
      *out += kReplacement;
      i += bad;
    } else {
      if (out) {
        out->append(s.substr(i, len));
      }
      i += len;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Schemes (https://url.spec.whatwg.org/#special-scheme)

// The default port of a special scheme; -1 for "file" (special, no port); -2 when the
// scheme is not special.
int special_port(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      return scheme == "ws" ? 80 : -2;
    case 3:
      return scheme == "ftp" ? 21 : scheme == "wss" ? 443 : -2;
    case 4:
      return scheme == "http" ? 80 : scheme == "file" ? -1 : -2;
    case 5:
      return scheme == "https" ? 443 : -2;
    default:
      return -2;
  }
}

// ---------------------------------------------------------------------------------------
// Windows drive letters (https://url.spec.whatwg.org/#windows-drive-letter)

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
    return false;
  }
  if (s.size() == 2) {
    return true;
  }
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return iequals(s, ".%2e") || iequals(s, "%2e.");
    case 6:
      return iequals(s, "%2e%2e");
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// The URL record while it is being parsed. The path is kept serialized: a list path is
// "/" + segment for each segment ("" is the empty list, "/" a list of one empty segment);
// an opaque path is its text.

// A string that may be absent, and keeps its buffer when emptied (std::optional would free it).
struct OptionalText {
  std::string text;
  bool present = false;

  void emplace() {
    text.clear();
    present = true;
  }
  void emplace(std::string_view s) {
    text.assign(s);
    present = true;
  }
  void reset() {
    text.clear();
    present = false;
  }
  explicit operator bool() const { return present; }
  std::string& operator*() { return text; }
  const std::string& operator*() const { return text; }
  const std::string* operator->() const { return &text; }
};

struct Record {
  std::string scheme;
  // Facts of the scheme, set with it by set_scheme.
  bool special = false;
  bool file = false;
  int default_port = -1;  // -1: none
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;  // serialized
  std::optional<uint16_t> port;
  std::string path;
  bool opaque_path = false;
  OptionalText query;
  OptionalText fragment;

  // Back to a fresh record, keeping the strings' buffers for the next parse.
  void clear() {
    scheme.clear();
    special = file = false;
    default_port = -1;
    username.clear();
    password.clear();
    has_host = false;
    host.clear();
    port.reset();
    path.clear();
    opaque_path = false;
    query.reset();
    fragment.reset();
  }
  size_t capacity() const {
    return scheme.capacity() + username.capacity() + password.capacity() + host.capacity() +
           path.capacity() + query.text.capacity() + fragment.text.capacity();
  }

  void set_scheme(std::string_view s) {
    scheme = s;
    const int port = special_port(s);
    special = port != -2;
    file = port == -1;
    default_port = port >= 0 ? port : -1;
  }

  std::string_view first_segment() const {
    if (path.empty()) {
      return {};
    }
    const size_t end = path.find('/', 1);
    return std::string_view(path).substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  bool single_segment() const { return !path.empty() && path.find('/', 1) == std::string::npos; }

  // https://url.spec.whatwg.org/#shorten-a-urls-path
  void shorten_path() {
    if (file && single_segment() && is_normalized_windows_drive_letter(first_segment())) {
      return;
    }
    const size_t last = path.rfind('/');
    if (last != std::string::npos) {
      path.resize(last);
    }
  }
};

// ---------------------------------------------------------------------------------------
// IPv4 (https://url.spec.whatwg.org/#concept-ipv4-parser)

// A number part of an IPv4 address; nothing on failure. Values too large for any address
// saturate so that the callers' range checks reject them without overflow.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) {
    return 0;
  }
  uint64_t value = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if ((radix == 10 && is_ascii_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (uint64_t{1} << 40)) {
      value = uint64_t{1} << 40;
    }
  }
  return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.find('.') == std::string_view::npos && s.empty()) {
      return false;
    }
  }
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) {
      digits = digits && is_ascii_digit(c);
    }
    if (digits) {
      return true;
    }
  }
  return parse_ipv4_number(last).has_value();
}

tl::expected<std::string, ParseError> parse_ipv4(std::string_view s) {
  // 1-2. A single trailing dot is allowed.
  if (!s.empty() && s.back() == '.' && s.size() > 1) {
    s.remove_suffix(1);
  }
  uint64_t numbers[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // 3. At most four parts.
    if (count == 4) {
      return fail("IPv4 address with too many parts");
    }
    // 5. Each part is a number.
    const auto n = parse_ipv4_number(part);
    if (!n) {
      return fail("IPv4 address with a part that is not a number");
    }
    numbers[count++] = *n;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  // 7. Every part but the last fits a byte.
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) {
      return fail("IPv4 address part out of range");
    }
  }
  // 8. The last part fills the remaining bytes.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) {
    return fail("IPv4 address out of range");
  }
  uint64_t address = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  // https://url.spec.whatwg.org/#concept-ipv4-serializer
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) {
      out += '.';
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// IPv6 (https://url.spec.whatwg.org/#concept-ipv6-parser)

tl::expected<std::string, ParseError> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const auto at = [&](size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };
  // 5. A leading "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return fail("IPv6 address starts with a single colon");
    }
    p += 2;
    compress = ++piece;
  }
  // 6. Pieces.
  while (at(p) != -1) {
    if (piece == 8) {
      return fail("IPv6 address with too many pieces");
    }
    if (at(p) == ':') {
      if (compress != -1) {
        return fail("IPv6 address with more than one \"::\"");
      }
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) {
        return fail("IPv6 address with an empty IPv4 part");
      }
      p -= length;
      if (piece > 6) {
        return fail("IPv6 address with an IPv4 part too late");
      }
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail("IPv6 address with a malformed IPv4 part");
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          return fail("IPv6 address with a malformed IPv4 part");
        }
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail("IPv6 address with a leading zero in its IPv4 part");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) {
            return fail("IPv6 address with an IPv4 part out of range");
          }
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      if (numbers_seen != 4) {
        return fail("IPv6 address with a short IPv4 part");
      }
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) {
        return fail("IPv6 address ends with a colon");
      }
    } else if (at(p) != -1) {
      return fail("IPv6 address with an invalid code point");
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // 7. Move the pieces after "::" to the end.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("IPv6 address with too few pieces");
  }

  // https://url.spec.whatwg.org/#concept-ipv6-serializer: compress the first longest run
  // of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) {
      ++j;
    }
    if (j - i > best_len) {
      best_start = i, best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) {
      out += ':';
    }
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------------------
// Hosts (https://url.spec.whatwg.org/#host-parsing)

// https://url.spec.whatwg.org/#forbidden-host-code-point
constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// https://url.spec.whatwg.org/#forbidden-domain-code-point
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}
constexpr ByteSet kForbiddenDomain = [] {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) {
    set[c] = is_forbidden_domain(static_cast<unsigned char>(c));
  }
  return set;
}();

// The UTS 46 processor, built once. ICU's implementation is the one the web engine uses for
// hosts, so both read every domain the same way.
//
// NOTE: libidn2 is not used here: it validates each label under IDNA2008, which refuses
// symbols that UTS 46 (and so the URL Standard and the engine) accepts, such as
// "a\u2020--" -> "xn--a---kp0a"; no flag turns that validation off.
const UIDNA* uts46() {
  static const UIDNA* const kIdna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing, CheckBidi, CheckJoiners; not UseSTD3ASCIIRules. ICU always
    // checks hyphens and DNS lengths; those errors are masked below.
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return kIdna;
}

// Errors that CheckHyphens=false and VerifyDnsLength=false tell UTS 46 not to report.
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Code points whose UTS 46 mapping changed after the Unicode version of the ICU we build
// with, mapped here as the current tables do (nothing for ignored ones); everything else is
// left to ICU. Without this, "\u1E9E.com" would become "ss.com" instead of "xn--zca.com".
struct Remap {
  char32_t from_first, from_last;
  char32_t to;  // what from_first maps to (the rest of the range follows in order); 0: ignored
};
constexpr Remap kNewerIdnaMappings[] = {
    {0x04C0, 0x04C0, 0x04CF},  // CYRILLIC LETTER PALOCHKA -> its lower case
    {0x10A0, 0x10C5, 0x2D00},  // GEORGIAN CAPITAL LETTERS -> their lower case
    {0x10C7, 0x10C7, 0x2D27},  //
    {0x10CD, 0x10CD, 0x2D2D},  //
    {0x115F, 0x1160, 0},       // HANGUL CHOSEONG/JUNGSEONG FILLER: default ignorable
    {0x17B4, 0x17B5, 0},       // KHMER VOWEL INHERENT AQ/AA: default ignorable
    {0x180E, 0x180E, 0},       // MONGOLIAN VOWEL SEPARATOR: default ignorable
    {0x1E9E, 0x1E9E, 0x00DF},  // LATIN CAPITAL LETTER SHARP S -> sharp s
    {0x206A, 0x206F, 0},       // deprecated format characters: default ignorable
    {0x2132, 0x2132, 0x214E},  // TURNED CAPITAL F -> its lower case
    {0x2183, 0x2183, 0x2184},  // ROMAN NUMERAL REVERSED ONE HUNDRED -> its lower case
    {0x3164, 0x3164, 0},       // HANGUL FILLER: default ignorable
    {0xFFA0, 0xFFA0, 0},       // HALFWIDTH HANGUL FILLER: default ignorable
    {0x1D173, 0x1D17A, 0},     // MUSICAL SYMBOL BEGIN BEAM...END PHRASE: default ignorable
    // CJK compatibility ideographs whose decompositions were corrected.
    {0x2F868, 0x2F868, 0x36FC},
    {0x2F874, 0x2F874, 0x5F53},
    {0x2F91F, 0x2F91F, 0x243AB},
    {0x2F95F, 0x2F95F, 0x7AEE},
    {0x2F9BF, 0x2F9BF, 0x45D7},
};

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }

// `s` is valid UTF-8 here.
std::string apply_newer_mappings(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    const size_t n = utf8_sequence(s, i, bad);
    if (n <= 1) {
      out += s[i];
      i += n == 0 ? 1 : n;
      continue;
    }
    char32_t cp = static_cast<unsigned char>(s[i]) & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    const Remap* hit = nullptr;
    for (const Remap& r : kNewerIdnaMappings) {
      if (cp >= r.from_first && cp <= r.from_last) {
        hit = &r;
      }
    }
    if (hit == nullptr) {
      out.append(s.substr(i, n));
    } else if (hit->to != 0) {
      append_utf8(out, hit->to + (cp - hit->from_first));
    }
    i += n;
  }
  return out;
}

struct Uts46Result {
  std::optional<std::string> value;  // nothing on an error UTS 46 reports
  bool bidi_error = false;           // the error was (only) the Bidi rule
};

Uts46Result uts46_to_ascii(std::string_view name) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) {
    return {};
  }
  if (name.empty()) {
    return {std::string(), false};
  }
  // Mapping can lengthen a label (and Punycode adds a prefix); retry once with the size ICU
  // asks for.
  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) {
      return {};
    }
    const uint32_t errors = info.errors & ~kIgnoredIdnaErrors;
    if (errors != 0) {
      return {std::nullopt, errors == UIDNA_ERROR_BIDI};
    }
    out.resize(static_cast<size_t>(n));
    return {std::move(out), false};
  }
  return {};
}

// ICU's whole-name conversion takes time quadratic in the number of labels. No real host
// comes near this size (DNS names stop at 253 bytes), but a hostile one may be megabytes.
constexpr size_t kWholeNameLimit = 4096;
constexpr size_t kLabelsPerChunk = 32;

bool has_rtl(std::string_view ascii_name) {
  // Decoding the labels back shows what the Bidi rule sees.
  const UIDNA* idna = uts46();
  std::string out(ascii_name.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n =
      uidna_nameToUnicodeUTF8(idna, ascii_name.data(), static_cast<int32_t>(ascii_name.size()),
                              out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) {
    return true;
  }
  out.resize(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size();) {
    size_t bad = 0;
    const size_t len = utf8_sequence(out, i, bad);
    if (len == 0) {
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? static_cast<unsigned char>(out[i])
                           : static_cast<unsigned char>(out[i]) & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(out[i + k]) & 0x3F);
    }
    const UCharDirection d = u_charDirection(static_cast<UChar32>(cp));
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER) {
      return true;
    }
    i += len;
  }
  return false;
}

// The same answer as one whole-name conversion, in linear time: the name is converted a few
// labels at a time. Only the Bidi rule looks across labels (a name with any right-to-left
// label must have every label satisfy the rule), so each chunk is also checked behind a
// right-to-left label, and the two facts are combined at the end.
std::optional<std::string> long_name_to_ascii(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool any_rtl = false, any_bidi_rule_broken = false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    for (size_t labels = 0; labels < kLabelsPerChunk && end != std::string_view::npos; ++labels) {
      end = name.find('.', end == start && labels == 0 ? start : end + 1);
    }
    const std::string_view chunk =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto converted = uts46_to_ascii(chunk);
    if (!converted.value && !converted.bidi_error) {
      return std::nullopt;
    }
    if (converted.bidi_error) {
      return std::nullopt;  // broken within the chunk already
    }
    any_rtl = any_rtl || has_rtl(*converted.value);
    if (!any_bidi_rule_broken) {
      // U+05D0 HEBREW LETTER ALEF makes this a Bidi name, so every label is held to the rule.
      const auto behind_rtl = uts46_to_ascii("\xD7\x90." + std::string(chunk));
      any_bidi_rule_broken = behind_rtl.bidi_error;
    }
    out += *converted.value;
    if (end == std::string_view::npos) {
      break;
    }
    out += '.';
    start = end + 1;
  }
  if (any_rtl && any_bidi_rule_broken) {
    return std::nullopt;
  }
  return out;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
tl::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  // 1. An ASCII domain is only lower-cased: its "xn--" labels are taken as they are, as the
  // engine takes them.
  std::string result(domain.size(), '\0');
  char* const out = result.data();
  const char* const in = domain.data();
  size_t ascii_end = 0;
  for (; ascii_end < domain.size() && static_cast<unsigned char>(in[ascii_end]) < 0x80;
       ++ascii_end) {
    out[ascii_end] = to_lower(in[ascii_end]);
  }
  if (ascii_end != domain.size()) {
    if (domain.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 8)) {
      return fail("host too long");
    }
    const std::string mapped = apply_newer_mappings(domain);
    auto ascii = mapped.size() <= kWholeNameLimit ? uts46_to_ascii(mapped).value
                                                  : long_name_to_ascii(mapped);
    if (!ascii) {
      return fail("host is not a valid domain");
    }
    result = std::move(*ascii);
  }
  // 3. Not empty, and nothing the host syntax forbids.
  if (result.empty()) {
    return fail("empty host");
  }
  if (run_end(result, 0, kForbiddenDomain) != result.size()) {
    return fail("host contains a forbidden code point");
  }
  return result;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
tl::expected<std::string, ParseError> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) {
      return fail("host contains a forbidden code point");
    }
  }
  std::string out;
  out.reserve(input.size());
  append_encoded(out, input, kC0ControlSet);
  return out;
}

// https://url.spec.whatwg.org/#concept-host-parser
tl::expected<std::string, ParseError> parse_host(std::string_view input, bool is_opaque) {
  // 1. An IPv6 address in brackets.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return fail("unclosed IPv6 address");
    }
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // 2. Hosts of non-special schemes are opaque.
  if (is_opaque) {
    return parse_opaque_host(input);
  }
  // 4. Percent-decode, then read the bytes as UTF-8 (bad sequences become U+FFFD, which
  // UTS 46 refuses).
  // The input is UTF-8 already, so a host without "%" (nearly every host) is its own decoding.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    if (auto repaired = repair_utf8(decoded)) {
      decoded = std::move(*repaired);
    }
    domain = decoded;
  }
  // 5-6.
  auto ascii = domain_to_ascii(domain);
  if (!ascii) {
    return ascii;
  }
  // 7. Hosts that end in a number are IPv4 addresses or nothing.
  if (ends_in_a_number(*ascii)) {
    return parse_ipv4(*ascii);
  }
  return ascii;
}

// ---------------------------------------------------------------------------------------
// The basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser)

enum class State : uint8_t {
  kSchemeStart,                    // #scheme-start-state
  kScheme,                         // #scheme-state
  kNoScheme,                       // #no-scheme-state
  kSpecialRelativeOrAuthority,     // #special-relative-or-authority-state
  kPathOrAuthority,                // #path-or-authority-state
  kRelative,                       // #relative-state
  kRelativeSlash,                  // #relative-slash-state
  kSpecialAuthoritySlashes,        // #special-authority-slashes-state
  kSpecialAuthorityIgnoreSlashes,  // #special-authority-ignore-slashes-state
  kAuthority,                      // #authority-state
  kHost,                           // #host-state
  kPort,                           // #port-state
  kFile,                           // #file-state
  kFileSlash,                      // #file-slash-state
  kFileHost,                       // #file-host-state
  kPathStart,                      // #path-start-state
  kPath,                           // #path-state
  kOpaquePath,                     // #cannot-be-a-base-url-path-state
  kQuery,                          // #query-state
  kFragment,                       // #fragment-state
};

constexpr int kEof = -1;

// The parts of a parsed base URL the parser copies from.
struct BaseView {
  std::string_view scheme, username, password, host, path, query;
  bool has_host = false, opaque_path = false, has_query = false;
  std::optional<uint16_t> port;
};

// The plain path's view of each byte, per component: taken as it is, percent-encoded, the
// end of the component, or something only the full parser handles (a control, a space, a
// byte of a longer UTF-8 sequence, a backslash, ...).
enum : uint8_t {
  kPlainCopy = 0,
  kPlainEncode = 1,
  kPlainStop = 2,
  kPlainGiveUp = 3,
  kPlainUtf8 = 4
};
using PlainTable = std::array<uint8_t, 256>;

// Bytes above 0x7F are in every encode set: a well-formed UTF-8 sequence is percent-encoded
// byte by byte (kPlainUtf8), a broken one is left to the full parser.
constexpr PlainTable make_plain(const EncodeSet& set, const char* stops, const char* give_up) {
  PlainTable table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c >= 0x80                 ? kPlainUtf8
               : (c < 0x20 || c == 0x7F) ? kPlainGiveUp
               : set[c]                  ? kPlainEncode
                                         : kPlainCopy;
  }
  for (const char* p = stops; *p != '\0'; ++p) table[static_cast<unsigned char>(*p)] = kPlainStop;
  for (const char* p = give_up; *p != '\0'; ++p) {
    table[static_cast<unsigned char>(*p)] = kPlainGiveUp;
  }
  return table;
}

constexpr PlainTable kPlainSpecialPath = make_plain(kPathSet, "/?#", "\\");
constexpr PlainTable kPlainPath = make_plain(kPathSet, "/?#", "");
constexpr PlainTable kPlainUserinfo = make_plain(kUserinfoSet, "", "");
constexpr PlainTable kPlainOpaquePath = make_plain(kC0ControlSet, "?#", " ");
constexpr PlainTable kPlainQuery = make_plain(kQuerySet, "#", "");
constexpr PlainTable kPlainSpecialQuery = make_plain(kSpecialQuerySet, "#", "");
constexpr PlainTable kPlainFragment = make_plain(kFragmentSet, "", "");
// A host name: letters are lower-cased; "%" (percent-decoding) and non-ASCII (UTS 46) are for
// the full parser, as is every forbidden code point (an error there).
constexpr PlainTable kPlainHost = [] {
  PlainTable table = make_plain(kC0ControlSet, "", "");
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80 ||
        (table[c] == kPlainCopy && is_forbidden_domain(static_cast<unsigned char>(c)))) {
      table[c] = kPlainGiveUp;
    }
  }
  return table;
}();

// A non-special host is kept as it is, without its forbidden code points (an error there).
constexpr PlainTable kPlainOpaqueHost = [] {
  PlainTable table = make_plain(kC0ControlSet, "", "");
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80 || is_forbidden_host(static_cast<unsigned char>(c))) {
      table[c] = kPlainGiveUp;
    }
  }
  return table;
}();

// Writes the href of the plain path into a string sized ahead of time: bytes go in with plain
// stores, and the string grows (rarely: percent-encoding, an IPv4 address written out) only
// when the room runs out. finish() cuts it to what was written.
class HrefWriter {
 public:
  HrefWriter(std::string& out, size_t room) : m_out(out) {
    m_out.resize(room);
    m_begin = m_out.data();
    m_p = m_begin;
    m_end = m_begin + room;
  }
  size_t size() const { return static_cast<size_t>(m_p - m_begin); }
  uint32_t offset() const { return static_cast<uint32_t>(m_p - m_begin); }
  std::string_view written_since(size_t from) const {
    return std::string_view(m_begin + from, size() - from);
  }
  void put(char c) {
    if (m_p == m_end) [[unlikely]] {
      grow(1);
    }
    *m_p++ = c;
  }
  // Copies `n` bytes, ASCII letters lower-cased.
  void put_lower(const char* data, size_t n) {
    room(n);
    for (size_t k = 0; k < n; ++k) {
      m_p[k] = kLower[static_cast<unsigned char>(data[k])];
    }
    m_p += n;
  }
  void put(const char* data, size_t n) {
    if (n == 0) {
      return;  // `data` may be null then (an empty view)
    }
    room(n);
    std::memcpy(m_p, data, n);
    m_p += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void put_encoded(unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    room(3);
    m_p[0] = '%';
    m_p[1] = kHex[c >> 4];
    m_p[2] = kHex[c & 0xF];
    m_p += 3;
  }
  void truncate(size_t size) { m_p = m_begin + size; }
  void finish() { m_out.resize(size()); }

 private:
  void room(size_t n) {
    if (static_cast<size_t>(m_end - m_p) < n) [[unlikely]] {
      grow(n);
    }
  }
  [[gnu::noinline]] void grow(size_t n) {
    const size_t used = size();
    m_out.resize(std::max(m_out.size() * 2, used + n));
    m_begin = m_out.data();
    m_p = m_begin + used;
    m_end = m_begin + m_out.size();
  }
  static constexpr std::array<char, 256> kLower = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] = to_lower(static_cast<char>(c));
    }
    return table;
  }();
  std::string& m_out;
  char* m_begin;
  char* m_p;
  char* m_end;
};

// Writes s[i..] up to the first stop, percent-encoding what the table marks; returns the
// index of the stop (or the size of `s`), or npos when a byte is one to give up on.
inline size_t append_plain(HrefWriter& out, std::string_view s, size_t i, const PlainTable& table) {
  const auto copy = [&](size_t k) { return table[static_cast<unsigned char>(s[k])] == kPlainCopy; };
  for (;;) {
    size_t end = i;
    // Four bytes a step while they are all plain: most components are long runs of them.
    while (end + 4 <= s.size() && copy(end) && copy(end + 1) && copy(end + 2) && copy(end + 3)) {
      end += 4;
    }
    while (end < s.size() && copy(end)) {
      ++end;
    }
    out.put(s.data() + i, end - i);
    if (end == s.size()) {
      return end;
    }
    const uint8_t what = table[static_cast<unsigned char>(s[end])];
    if (what == kPlainStop) {
      return end;
    }
    if (what == kPlainGiveUp) {
      return std::string_view::npos;
    }
    size_t length = 1;
    if (what == kPlainUtf8) {
      const utf8::Decoded d = utf8::decode(s.substr(end));
      if (!d.valid) {
        return std::string_view::npos;
      }
      length = d.length;
    }
    for (size_t k = 0; k < length; ++k) {
      out.put_encoded(static_cast<unsigned char>(s[end + k]));
    }
    i = end + length;
  }
}

// Whether a segment could be "." or ".." in one of their spellings, cheaply.
bool maybe_dot_segment(std::string_view s) {
  return !s.empty() && s.size() <= 6 && (s[0] == '.' || s[0] == '%');
}

// Whether a host could end in a number (https://url.spec.whatwg.org/#ends-in-a-number-checker),
// cheaply: its last character (before one final ".") must be a hex digit or "x".
bool maybe_ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  if (host.empty()) {
    return true;
  }
  const auto c = static_cast<unsigned char>(host.back());
  return is_ascii_hex(c) || c == 'x' || c == 'X';
}

}  // namespace

// Builds a Url from a finished record, and reads a Url's parts back for use as a base.
struct UrlAccess {
  static Url serialize(const Record& r) {
    Url url;
    std::string& h = url.m_href;
    size_t size = r.scheme.size() + 1 + r.path.size() + 2;
    if (r.has_host) {
      size += 2 + r.username.size() + r.password.size() + 2 + r.host.size() + 6;
    }
    if (r.query) {
      size += 1 + r.query->size();
    }
    if (r.fragment) {
      size += 1 + r.fragment->size();
    }
    h.reserve(size);
    h += r.scheme;
    h += ':';
    url.m_protocol_end = static_cast<uint32_t>(h.size());
    url.m_has_host = r.has_host;
    url.m_port = r.port;
    url.m_opaque_path = r.opaque_path;
    if (r.has_host) {
      h += "//";
      url.m_username_start = static_cast<uint32_t>(h.size());
      h += r.username;
      url.m_username_end = static_cast<uint32_t>(h.size());
      if (!r.password.empty()) {
        h += ':';
        url.m_password_start = static_cast<uint32_t>(h.size());
        h += r.password;
      } else {
        url.m_password_start = static_cast<uint32_t>(h.size());
      }
      url.m_password_end = static_cast<uint32_t>(h.size());
      if (!r.username.empty() || !r.password.empty()) {
        h += '@';
      }
      url.m_host_start = static_cast<uint32_t>(h.size());
      h += r.host;
      url.m_host_end = static_cast<uint32_t>(h.size());
      if (r.port) {
        h += ':';
        h += std::to_string(*r.port);
      }
    } else {
      const auto here = static_cast<uint32_t>(h.size());
      url.m_username_start = url.m_username_end = url.m_password_start = url.m_password_end =
          url.m_host_start = url.m_host_end = here;
      // A path that starts with an empty segment would read back as a host.
      if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') {
        h += "/.";
      }
    }
    url.m_pathname_start = static_cast<uint32_t>(h.size());
    h += r.path;
    if (r.query) {
      url.m_search_start = static_cast<uint32_t>(h.size());
      h += '?';
      h += *r.query;
    }
    if (r.fragment) {
      url.m_hash_start = static_cast<uint32_t>(h.size());
      h += '#';
      h += *r.fragment;
    }
    return url;
  }

  // The plain path: an absolute URL of one of the usual shapes. A special scheme, "//", user
  // info, a host (IPv4 and IPv6 addresses and international names included), a port, a path
  // (dot segments resolved), a query and a fragment; for "file", no port, user info or drive
  // letter. Or a non-special scheme with an opaque path ("mailto:..."), a path ("foo:/x"), or
  // "//" and an opaque host. No controls or backslashes anywhere, no spaces at either end.
  // Most URLs a page meets are one of these. The href is written once, in place, with its
  // offsets: one allocation (two for a long international host name), no record, and no
  // UTF-8 pass (the bytes above 0x7F are decoded where they stand). Anything else gives
  // nothing and is left to the full parser, which reads whatever the plain path reads the
  // same way.
  static std::optional<Url> parse_plain(std::string_view s) {
    const size_t n = s.size();
    // (The full parser trims C0 controls and spaces at both ends.)
    if (n == 0 || n > std::numeric_limits<uint32_t>::max() / 4 ||
        !is_ascii_alpha(static_cast<unsigned char>(s[0])) ||
        static_cast<unsigned char>(s[n - 1]) <= 0x20) {
      return std::nullopt;
    }
    const size_t colon = run_end(s, 1, kSchemeStops);
    if (colon == n || s[colon] != ':') {
      return std::nullopt;
    }
    Url url;
    // Room for the "/" of an empty path and a few percent-encoded bytes; a short href stays
    // in the string's own buffer.
    HrefWriter h(url.m_href, n < 15 ? 15 : n + 8);
    h.put_lower(s.data(), colon);
    const int default_port = special_port(h.written_since(0));
    const bool special = default_port != -2, file = default_port == -1;
    h.put(':');
    url.m_protocol_end = h.offset();
    size_t i = colon + 1;
    const bool authority = n - i >= 2 && s[i] == '/' && s[i + 1] == '/';
    if (!authority) {
      // "http:x", "http:/x" and the like are for the full parser.
      if (special) {
        return std::nullopt;
      }
      url.m_username_start = url.m_username_end = url.m_password_start = url.m_password_end =
          url.m_host_start = url.m_host_end = url.m_pathname_start = h.offset();
      if (i == n || s[i] != '/') {
        url.m_opaque_path = true;
        i = append_plain(h, s, i, kPlainOpaquePath);
      }
    } else {
      i += 2;
      h.put("//", 2);
      url.m_username_start = url.m_username_end = url.m_password_start = url.m_password_end =
          url.m_host_start = h.offset();
      // A host name, lower-cased as it is copied; user info or an IPv6 address sends it back
      // to the start.
      const PlainTable& table = special ? kPlainHost : kPlainOpaqueHost;
      size_t host_end = i;
      while (host_end < n && table[static_cast<unsigned char>(s[host_end])] == kPlainCopy) {
        ++host_end;
      }
      if (special) {
        h.put_lower(s.data() + i, host_end - i);
      } else {
        h.put(s.data() + i, host_end - i);
      }
      size_t end = host_end;
      bool at_sign = false, parsed = false;
      while (end < n && s[end] != '/' && s[end] != '?' && s[end] != '#') {
        if (s[end] == '\\') {
          return std::nullopt;
        }
        at_sign = at_sign || s[end] == '@';
        ++end;
      }
      const bool ipv6 = !at_sign && host_end == i && i < end && s[i] == '[';
      if (at_sign || ipv6) {
        h.truncate(url.m_username_start);
        if (at_sign) {
          // https://url.spec.whatwg.org/#authority-state: user info runs to the last "@".
          const size_t at = std::string_view(s.data(), end).rfind('@');
          if (file || at + 1 == end) {
            return std::nullopt;
          }
          const std::string_view info = s.substr(i, at - i);
          const size_t split = info.find(':');
          if (append_plain(h, info.substr(0, split), 0, kPlainUserinfo) == std::string_view::npos) {
            return std::nullopt;
          }
          url.m_username_end = h.offset();
          const std::string_view password =
              split == std::string_view::npos ? std::string_view() : info.substr(split + 1);
          if (!password.empty()) {
            h.put(':');
          }
          url.m_password_start = h.offset();
          if (append_plain(h, password, 0, kPlainUserinfo) == std::string_view::npos) {
            return std::nullopt;
          }
          url.m_password_end = h.offset();
          if (url.m_password_end != url.m_username_start) {
            h.put('@');
          }
          i = at + 1;
        }
        url.m_host_start = h.offset();
        host_end = i;
        if (s[i] == '[') {
          host_end = std::string_view(s.data(), end).find(']', i);
          if (host_end == std::string_view::npos) {
            return std::nullopt;
          }
          auto address = parse_ipv6(s.substr(i + 1, host_end - i - 1));
          if (!address) {
            return std::nullopt;
          }
          h.put(*address);
          ++host_end;
        } else {
          for (; host_end < end && s[host_end] != ':'; ++host_end) {
            const auto c = static_cast<unsigned char>(s[host_end]);
            if (table[c] != kPlainCopy) {
              return std::nullopt;
            }
            h.put(special ? to_lower(static_cast<char>(c)) : static_cast<char>(c));
          }
        }
      } else if (host_end < end && s[host_end] != ':') {
        // A host name that needs more than lower-casing (UTS 46 for non-ASCII, percent-
        // decoding): the host parser reads it, as the full parser would.
        if (!special) {
          return std::nullopt;
        }
        const size_t port_colon = std::string_view(s.data(), end).find(':', host_end);
        host_end = port_colon == std::string_view::npos ? end : port_colon;
        const std::string_view name = s.substr(i, host_end - i);
        if (!utf8::is_valid(name)) {
          return std::nullopt;
        }
        auto host = parse_host(name, false);
        if (!host) {
          return std::nullopt;
        }
        h.truncate(url.m_host_start);
        h.put(*host);
        parsed = true;
      }
      if (!parsed && (i >= end || s[i] != '[')) {
        const std::string_view host = h.written_since(url.m_host_start);
        if (host.empty() && special && !file) {
          return std::nullopt;
        }
        // https://url.spec.whatwg.org/#concept-host-parser, step 7.
        if (special && !host.empty() && maybe_ends_in_a_number(host) && ends_in_a_number(host)) {
          auto ipv4 = parse_ipv4(host);
          if (!ipv4) {
            return std::nullopt;
          }
          h.truncate(url.m_host_start);
          h.put(*ipv4);
        }
      }
      if (file && h.written_since(url.m_host_start) == "localhost") {
        h.truncate(url.m_host_start);
      }
      url.m_host_end = h.offset();
      url.m_has_host = true;
      if (host_end < end) {
        // A port needs a host; a file URL has no port.
        if (s[host_end] != ':' || host_end == i || file) {
          return std::nullopt;
        }
        uint32_t port = 0;
        for (size_t k = host_end + 1; k < end; ++k) {
          if (!is_ascii_digit(static_cast<unsigned char>(s[k]))) {
            return std::nullopt;
          }
          port = port * 10 + static_cast<uint32_t>(s[k] - '0');
          if (port > 65535) {
            return std::nullopt;
          }
        }
        if (end > host_end + 1 && static_cast<int>(port) != default_port) {
          url.m_port = static_cast<uint16_t>(port);
          char digits[8];
          const auto written = std::to_chars(digits, digits + sizeof digits, port);
          h.put(':');
          h.put(digits, static_cast<size_t>(written.ptr - digits));
        }
      }
      i = end;
      url.m_pathname_start = h.offset();
      if (special && (i == n || s[i] != '/')) {
        h.put('/');
      }
    }
    bool first = true;
    while (i < n && s[i] == '/') {
      const size_t segment = i + 1;
      const size_t written = h.size();
      h.put('/');
      i = append_plain(h, s, segment, special ? kPlainSpecialPath : kPlainPath);
      if (i == std::string_view::npos) {
        return std::nullopt;
      }
      const std::string_view text = s.substr(segment, i - segment);
      if (file && first && is_windows_drive_letter(text)) {
        return std::nullopt;
      }
      first = false;
      if (!maybe_dot_segment(text)) {
        continue;
      }
      // https://url.spec.whatwg.org/#path-state: "." goes, ".." takes the segment before it
      // along; either leaves an empty last segment when the path ends there. (A file URL's
      // drive letter, and a path without a host that could start with "//", are for the full
      // parser.)
      const bool double_dot = is_double_dot(text);
      if (double_dot || is_single_dot(text)) {
        if (file || !url.m_has_host) {
          return std::nullopt;
        }
        h.truncate(written);
        if (double_dot) {
          const size_t last = h.written_since(0).rfind('/');
          if (last != std::string_view::npos && last >= url.m_pathname_start) {
            h.truncate(last);
          }
        }
        if (i == n || s[i] != '/') {
          h.put('/');
        }
      }
    }
    if (i != std::string_view::npos && i < n && s[i] == '?') {
      url.m_search_start = h.offset();
      h.put('?');
      i = append_plain(h, s, i + 1, special ? kPlainSpecialQuery : kPlainQuery);
    }
    if (i != std::string_view::npos && i < n && s[i] == '#') {
      url.m_hash_start = h.offset();
      h.put('#');
      i = append_plain(h, s, i + 1, kPlainFragment);
    }
    if (i != n) {
      return std::nullopt;
    }
    h.finish();
    return url;
  }

  static BaseView view(const Url& u) {
    BaseView b;
    const std::string_view h = u.m_href;
    b.scheme = h.substr(0, u.m_protocol_end - 1);
    b.username = h.substr(u.m_username_start, u.m_username_end - u.m_username_start);
    b.password = h.substr(u.m_password_start, u.m_password_end - u.m_password_start);
    b.has_host = u.m_has_host;
    b.host = h.substr(u.m_host_start, u.m_host_end - u.m_host_start);
    b.port = u.m_port;
    b.opaque_path = u.m_opaque_path;
    b.path = u.path_view();
    b.has_query = u.m_search_start != Url::kNone;
    if (b.has_query) {
      const size_t end = u.m_hash_start != Url::kNone ? u.m_hash_start : h.size();
      b.query = h.substr(u.m_search_start + 1, end - u.m_search_start - 1);
    }
    return b;
  }
};

std::string_view Url::path_view() const {
  const size_t end = m_search_start != kNone ? m_search_start
                     : m_hash_start != kNone ? m_hash_start
                                             : m_href.size();
  return std::string_view(m_href).substr(m_pathname_start, end - m_pathname_start);
}

namespace {

// A thread's record and buffer for the parser.
struct Scratch {
  Record record;
  std::string buffer;

  // Empties the scratch when a parse ends, however it ends; after a large input, its memory
  // goes back too rather than staying with the thread.
  class Lease {
   public:
    explicit Lease(Scratch& s) : m_scratch(s) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      static constexpr size_t kKeep = 16 * 1024;
      if (m_scratch.record.capacity() + m_scratch.buffer.capacity() > kKeep) {
        m_scratch.record = Record();
        m_scratch.buffer = std::string();
      } else {
        m_scratch.record.clear();
        m_scratch.buffer.clear();
      }
    }

   private:
    Scratch& m_scratch;
  };
};

Result run_parser(std::string_view input, const Url* base_url) {
  // Leading and trailing C0 controls and spaces go; so do tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string cleaned;
  // (find_first_of would look each byte up in the set with a call of its own.)
  if (input.find('\t') != std::string_view::npos || input.find('\n') != std::string_view::npos ||
      input.find('\r') != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') {
        cleaned += c;
      }
    }
    input = cleaned;
  }
  if (input.size() > std::numeric_limits<uint32_t>::max() / 4) {
    return fail("input too long");
  }

  std::optional<BaseView> base;
  if (base_url != nullptr) {
    base = UrlAccess::view(*base_url);
  }

  // The record and the buffer are reused from one parse to the next on the same thread, so
  // that a parse allocates little more than the href it returns. (Nothing the parser calls
  // parses a URL in turn.)
  thread_local Scratch scratch;
  Scratch::Lease lease(scratch);
  Record& url = scratch.record;
  std::string& buffer = scratch.buffer;
  State state = State::kSchemeStart;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool port_seen = false;
  uint32_t port_value = 0;
  const auto len = static_cast<ptrdiff_t>(input.size());
  ptrdiff_t p = 0;

  const auto remaining = [&]() -> std::string_view {
    return p + 1 < len ? input.substr(static_cast<size_t>(p + 1)) : std::string_view();
  };
  const auto copy_base_authority = [&]() {
    url.username = base->username;
    url.password = base->password;
    url.has_host = base->has_host;
    url.host = base->host;
    url.port = base->port;
  };
  const auto copy_base_query = [&]() {
    if (base->has_query) {
      url.query.emplace(base->query);
    } else {
      url.query.reset();
    }
  };

  for (;;) {
    const int c = p < len ? static_cast<unsigned char>(input[static_cast<size_t>(p)]) : kEof;
    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
          buffer += to_lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (c != kEof && !kSchemeStops[static_cast<unsigned char>(c)]) {
          const size_t end = run_end(input, static_cast<size_t>(p), kSchemeStops);
          const size_t start = buffer.size();
          buffer.append(input, static_cast<size_t>(p), end - static_cast<size_t>(p));
          for (size_t i = start; i < buffer.size(); ++i) {
            buffer[i] = to_lower(buffer[i]);
          }
          p = static_cast<ptrdiff_t>(end) - 1;
        } else if (c == ':') {
          url.set_scheme(buffer);
          buffer.clear();
          if (url.file) {
            state = State::kFile;
          } else if (url.special && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over and read the input as relative.
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (!base || (base->opaque_path && c != '#')) {
          return fail("relative URL without a base");
        }
        if (base->opaque_path && c == '#') {
          url.set_scheme(base->scheme);
          url.path = base->path;
          url.opaque_path = true;
          copy_base_query();
          url.fragment.emplace();
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.set_scheme(base->scheme);
        if (c == '/' || (url.special && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_base_authority();
          url.path = base->path;
          copy_base_query();
          if (c == '?') {
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            url.shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_base_authority();
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Every "@" but the last belongs to the user info.
          if (at_sign_seen) {
            buffer.insert(0, "%40");
          }
          at_sign_seen = true;
          // The first ":" of the user info splits the username from the password.
          std::string_view rest = buffer;
          if (!password_token_seen) {
            const size_t colon = rest.find(':');
            append_encoded(url.username, rest.substr(0, colon), kUserinfoSet);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            password_token_seen = colon != std::string_view::npos;
          }
          append_encoded(url.password, rest, kUserinfoSet);
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) {
            return fail("user info without a host");
          }
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          const size_t end = run_end(input, static_cast<size_t>(p) + 1, kAuthorityStops);
          buffer.append(input, static_cast<size_t>(p), end - static_cast<size_t>(p));
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) {
            return fail("port without a host");
          }
          auto host = parse_host(buffer, !url.special);
          if (!host) {
            return tl::unexpected(host.error());
          }
          url.has_host = true;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          --p;
          if (url.special && buffer.empty()) {
            return fail("missing host");
          }
          auto host = parse_host(buffer, !url.special);
          if (!host) {
            return tl::unexpected(host.error());
          }
          url.has_host = true;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') {
            inside_brackets = true;
          }
          if (c == ']') {
            inside_brackets = false;
          }
          const size_t end = run_end(input, static_cast<size_t>(p) + 1, kHostStops);
          buffer.append(input, static_cast<size_t>(p), end - static_cast<size_t>(p));
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kPort:
        if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
          // Leading zeros may be many, so the value is checked as it grows, not the text.
          port_value = port_value * 10 + static_cast<uint32_t>(c - '0');
          if (port_value > 65535) {
            return fail("port out of range");
          }
          port_seen = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          if (port_seen) {
            if (static_cast<int>(port_value) == url.default_port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port_value);
            }
          }
          state = State::kPathStart;
          --p;
        } else {
          return fail("port is not a number");
        }
        break;

      case State::kFile:
        url.set_scheme("file");
        url.has_host = true;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.has_host = base->has_host;
          url.host = base->host;
          url.path = base->path;
          copy_base_query();
          if (c == '?') {
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(input.substr(static_cast<size_t>(p)))) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.has_host = base->has_host;
            url.host = base->host;
            if (!starts_with_windows_drive_letter(p < len ? input.substr(static_cast<size_t>(p))
                                                          : std::string_view()) &&
                !base->path.empty()) {
              const size_t end = base->path.find('/', 1);
              const std::string_view first =
                  base->path.substr(1, end == std::string_view::npos ? end : end - 1);
              if (is_normalized_windows_drive_letter(first)) {
                url.path += '/';
                url.path += first;
              }
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/" names a drive, not a host; the buffer carries on into the path.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.has_host = true;
            url.host.clear();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) {
              return tl::unexpected(host.error());
            }
            if (*host == "localhost") {
              host->clear();
            }
            url.has_host = true;
            url.host = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        if (url.special) {
          state = State::kPath;
          if (c != '/' && c != '\\') {
            --p;
          }
        } else if (c == '?') {
          url.query.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') {
            --p;
          }
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (url.special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            url.shorten_path();
            if (!slash) {
              url.path += '/';
            }
          } else if (is_single_dot(buffer) && !slash) {
            url.path += '/';
          } else if (!is_single_dot(buffer)) {
            if (url.file && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path += '/';
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          const size_t end = append_run(buffer, input, static_cast<size_t>(p), kPathRun);
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space before "?" or "#" would be lost when the query or fragment is removed.
          const std::string_view rest = remaining();
          if (rest.starts_with('?') || rest.starts_with('#')) {
            url.path += "%20";
          } else {
            url.path += ' ';
          }
        } else if (c != kEof) {
          const size_t end = append_run(url.path, input, static_cast<size_t>(p), kOpaquePathRun);
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          const size_t end = append_run(*url.query, input, static_cast<size_t>(p),
                                        url.special ? kSpecialQueryRun : kQueryRun);
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          // The fragment runs to the end.
          append_encoded(*url.fragment, input.substr(static_cast<size_t>(p)), kFragmentSet);
          p = len - 1;
        }
        break;
    }
    if (p >= len) {
      break;
    }
    ++p;
  }
  return UrlAccess::serialize(url);
}

}  // namespace

Result parse(std::string_view input, const Url* base) {
  if (base == nullptr) {
    if (auto url = UrlAccess::parse_plain(input)) {
      return std::move(*url);
    }
  }
  if (auto repaired = repair_utf8(input)) {
    return run_parser(*repaired, base);
  }
  return run_parser(input, base);
}

// ---------------------------------------------------------------------------------------
// Getters (https://url.spec.whatwg.org/#urlutils-members)

std::string Url::href() const { return m_href; }

std::string Url::protocol() const { return m_href.substr(0, m_protocol_end); }

std::string Url::username() const {
  return m_href.substr(m_username_start, m_username_end - m_username_start);
}

std::string Url::password() const {
  return m_href.substr(m_password_start, m_password_end - m_password_start);
}

std::string Url::host() const {
  if (!m_has_host) {
    return {};
  }
  std::string out = hostname();
  if (m_port) {
    out += ':';
    out += std::to_string(*m_port);
  }
  return out;
}

std::string Url::hostname() const {
  return m_has_host ? m_href.substr(m_host_start, m_host_end - m_host_start) : std::string();
}

std::string Url::port() const { return m_port ? std::to_string(*m_port) : std::string(); }

std::string Url::pathname() const { return std::string(path_view()); }

std::string Url::search() const {
  if (m_search_start == kNone) {
    return {};
  }
  const size_t end = m_hash_start != kNone ? m_hash_start : m_href.size();
  if (end - m_search_start <= 1) {
    return {};
  }
  return m_href.substr(m_search_start, end - m_search_start);
}

std::string Url::hash() const {
  if (m_hash_start == kNone || m_href.size() - m_hash_start <= 1) {
    return {};
  }
  return m_href.substr(m_hash_start);
}

// https://url.spec.whatwg.org/#concept-url-origin
std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // The origin of a blob URL is that of the URL in its path, for http(s) only.
    auto inner = parse(path_view());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
      return inner->origin();
    }
    return "null";
  }
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    return std::string(s) + "://" + host();
  }
  return "null";
}

std::string_view Url::scheme() const {
  return std::string_view(m_href).substr(0, m_protocol_end - 1);
}

std::optional<std::string> Url::host_serialized() const {
  if (!m_has_host) {
    return std::nullopt;
  }
  return hostname();
}

std::optional<uint16_t> Url::port_number() const { return m_port; }

bool Url::is_special() const { return special_port(scheme()) != -2; }

bool Url::has_opaque_path() const { return m_opaque_path; }

}  // namespace quenlo::url
