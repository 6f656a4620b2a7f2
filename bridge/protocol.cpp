/*
 * Turns page calls into BridgeRequest values and Response values into HTTP answers or page
 * scripts. On the scheme route the headers are judged first and yield a content type; that type
 * then decides whether the body is read as JSON or kept as bytes. On the fallback route one JSON
 * message carries everything the headers and body would, except the caller's URL, which is passed
 * in beside it. Both routes share the JSON reader with its nesting check, and failures travel back
 * as error values. The functions keep no state between calls.
 */
#include "bridge/protocol.h"

#include <charconv>
#include <exception>
#include <utility>

#include "bridge/names.h"
#include "support/ascii.h"
#include "support/json_text.h"
#include "support/url.h"
#include "support/utf8.h"

namespace quenlo::bridge {
namespace {

using nlohmann::json;

// Header values the program reads must be visible ASCII (spaces and tabs allowed); a
// value with other bytes is treated as unreadable rather than guessed at.
bool is_visible_ascii(std::string_view value) {
  // An empty value passes. 0x7F (DEL) fails along with the control characters and every byte of a
  // multi-byte UTF-8 sequence.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// Returns a view into the caller's storage, so the result lives no longer than `s`. Only space and
// tab count as blanks; a line break stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not a token, which is what refuses "/json" and "text/" as media types.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// RFC 9110 media type: type "/" subtype *( OWS ";" OWS parameter ). Returns the essence
// (type/subtype, lower case) or nothing when the value is not a media type.
std::optional<std::string> parse_media_type(std::string_view value) {
  value = trim(value);
  const size_t semicolon = value.find(';');
  // Without a ";" `semicolon` is npos and substr takes the whole value.
  const std::string_view essence = trim(value.substr(0, semicolon));
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // A second slash is refused here: in "a/b/c" the subtype would be "b/c", and "/" is not a token
  // character.
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
    return std::nullopt;
  }
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon);
  // At the top of each round `rest` starts with ";": the first slice begins there and the check at
  // the end of the loop lets nothing else through. Parameters are only checked for form, then
  // discarded.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    rest = trim(rest);
    // A trailing ";" with no parameter after it is accepted, as in "text/plain;".
    if (rest.empty()) break;
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(rest.substr(0, eq))) return std::nullopt;
    rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      // Starts after the opening quote and looks for the closing one, so a ";" inside quotes does
      // not end the parameter. A backslash skips the character after it. That skip can carry `i`
      // past the end, hence the >= test below, which refuses an unterminated string.
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && is_token_char(rest[i])) ++i;
      // An unquoted value needs at least one token character, so "a=" and "a= b" are both refused.
      if (i == 0) return std::nullopt;
      rest.remove_prefix(i);
    }
    rest = trim(rest);
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
  }
  std::string out(essence);
  for (auto& c : out) c = ascii::to_lower(c);
  return out;
}

// A decimal unsigned 32-bit number: digits only, no sign, no spaces.
std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  // from_chars stops at the first non-digit and reports overflow through `ec`, so both results are
  // needed: "12x" leaves `end` short of the text's end, and "4294967296" sets `ec`. Leading zeros
  // are accepted: "007" gives 7.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; callers must test for -1 before
// doing arithmetic with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii::to_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The three failures have separate texts, so the page can tell an absent header from an unreadable
// one and from one that is not a 32-bit decimal number.
tl::expected<uint32_t, std::string> id_header(const platform::Headers& headers,
                                              std::string_view name) {
  const auto value = find_header(headers, name);
  if (!value) return tl::unexpected("missing " + std::string(name) + " header");
  if (!is_visible_ascii(*value)) {
    return tl::unexpected(std::string(name) + " header value must be a string");
  }
  const auto id = parse_u32(*value);
  if (!id) return tl::unexpected(std::string(name) + " header value must be a numeric string");
  return *id;
}

// True when `text` nests arrays and objects deeper than `limit`. Strings are skipped as
// the JSON reader reads them, so for any text the reader accepts (and for the part of
// any other text it reads before it stops) the count is exact.
bool nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string and
        // brackets after it are still skipped.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128, the 128th open bracket passes and the 129th returns true at once,
      // without scanning the rest.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Bracket kinds are not matched here; "[}" counts as balanced and is left for the parser to
      // refuse. The depth > 0 test keeps a stray closing bracket from wrapping the unsigned
      // counter.
      --depth;
    }
  }
  return false;
}

tl::expected<uint32_t, std::string> id_member(const json& message, const char* name) {
  const auto it = message.find(name);
  if (it == message.end()) return tl::unexpected("missing field `" + std::string(name) + "`");
  // The range is checked on the 64-bit value before narrowing; a cast alone would turn 4294967296
  // into 0. Negative numbers and fractions such as 1.0 are not unsigned in the JSON reader's terms
  // and are refused too.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(it->get<uint64_t>());
  }
  return tl::unexpected("invalid value for `" + std::string(name) + "`: " +
                        json_text::type_name(*it) + ", expected an unsigned 32-bit integer");
}

tl::expected<std::string, std::string> string_member(const json& message, std::string_view name) {
  const auto it = message.find(name);
  if (it == message.end()) return tl::unexpected("missing field `" + std::string(name) + "`");
  if (!it->is_string()) {
    return tl::unexpected("invalid type for `" + std::string(name) +
                          "`: " + json_text::type_name(*it) + ", expected a string");
  }
  return it->get<std::string>();
}

// Escapes `text` for a single-quoted JavaScript string literal.
std::string single_quoted(std::string_view text) {
  std::string out;
  // Room for the two quotes plus one sixteenth for escapes; text with more escapes only costs a
  // reallocation.
  out.reserve(text.size() + 2 + text.size() / 16);
  out.push_back('\'');
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // U+2028 and U+2029 end a line inside a string literal in older engines.
        if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          // The three UTF-8 bytes E2 80 A8 or E2 80 A9 become a six-character escape, and `i`
          // moves past the last two bytes. Any other sequence starting with E2 is copied byte by
          // byte.
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('\'');
  return out;
}

// Counts the literal's size without building it, so an oversized text is never escaped first. For
// a'b it gives 2 + 1 + 2 + 1 = 6.
size_t single_quoted_length(std::string_view text) {
  size_t n = 2;
  for (const char c : text) n += (c == '\\' || c == '\'' || c == '\n' || c == '\r') ? 2 : 1;
  return n;  // U+2028/U+2029 grow from 3 to 6 bytes; rare enough to ignore in the bound
}

// The text must already be well-formed JSON, because short texts and scalars go into the script
// unchanged. A 10240-byte array is embedded directly; at 10241 bytes it is wrapped in JSON.parse.
// The size test comes first, so front() is never called on empty text.
std::string js_expression_for_json(std::string_view text) {
  if (text.size() > kJsonParseThreshold && (text.front() == '{' || text.front() == '[') &&
      single_quoted_length(text) < kMaxScriptStringLength) {
    return "JSON.parse(" + single_quoted(text) + ")";
  }
  return std::string(text);
}

// Puts `expression` into the script verbatim, so the caller must pass one complete JavaScript
// expression. Id 7 with the expression [1,2] gives window['quenlo:bridge'].runCallback(7, [1,2]).
std::string run_callback(uint32_t id, std::string_view expression) {
  std::string script = "window['";
  script += kBridgeObject;
  script += "'].runCallback(";
  script += std::to_string(id);
  script += ", ";
  script += expression;
  script += ")";
  return script;
}

}  // namespace

// The returned view points into `headers`; copy it if it must outlive them.
std::optional<std::string_view> find_header(const platform::Headers& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii::iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string command_from_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // An incomplete or non-hex escape, such as "%4" at the end or "%zz", is kept literally.
    // Decoding is a single pass: "%257C" becomes "%7C", not "|".
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
        hex_value(path[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  // Validity is repaired after decoding, since the escapes themselves can produce broken UTF-8.
  return utf8::make_valid(decoded);
}

tl::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  // A few kilobytes of "[" would otherwise become millions of nested values.
  if (nests_deeper_than(text, kMaxJsonDepth)) {
    return tl::unexpected("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // The parser reports malformed text by throwing; catching here keeps the promise that callers
  // see only error values.
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<SchemeCall, std::string> parse_scheme_headers(const platform::SchemeRequest& request) {
  SchemeCall out;
  out.request.command = command_from_path(request.path);

  // This default stands when the header is absent or not visible ASCII; a readable but malformed
  // value is an error instead.
  out.content_type = "application/octet-stream";
  if (const auto value = find_header(request.headers, "Content-Type");
      value && is_visible_ascii(*value)) {
    const auto essence = parse_media_type(*value);
    if (!essence) return tl::unexpected(std::string("unknown content type"));
    out.content_type = *essence;
  }

  const auto key = find_header(request.headers, kInvokeKeyHeader);
  if (!key) return tl::unexpected("missing " + std::string(kInvokeKeyHeader) + " header");
  if (!is_visible_ascii(*key)) {
    return tl::unexpected(std::string(kInvokeKeyHeader) + " header value must be a string");
  }
  out.request.invoke_key = std::string(*key);

  const auto origin = find_header(request.headers, "Origin");
  if (!origin) return tl::unexpected(std::string("missing Origin header"));
  if (!is_visible_ascii(*origin))
    return tl::unexpected(std::string("Origin header value must be a string"));
  if (!url::parse(*origin)) return tl::unexpected(std::string("Origin header is not a valid URL"));
  out.request.url = std::string(*origin);

  auto callback = id_header(request.headers, kCallbackHeader);
  if (!callback) return tl::unexpected(std::move(callback.error()));
  out.request.callback = *callback;
  auto error = id_header(request.headers, kErrorHeader);
  if (!error) return tl::unexpected(std::move(error.error()));
  out.request.error = *error;

  // Checked last, so an unsupported type is reported only once key, origin and ids are in order:
  // "text/plain" without a key yields the missing-key text.
  if (out.content_type != "application/octet-stream" && out.content_type != "application/json") {
    return tl::unexpected("content type " + out.content_type + " is not implemented");
  }
  out.request.headers = request.headers;
  return out;
}

tl::expected<Body, SchemeError> read_scheme_body(const platform::SchemeRequest& request,
                                                 std::string_view content_type) {
  // A request without a reader counts as having an empty body. That is valid as raw bytes, but as
  // JSON it fails to parse and is answered with 500.
  auto bytes = request.read_body ? request.read_body(kMaxBodyBytes) : std::string();
  if (!bytes) {
    if (bytes.error() == platform::BodyError::TooLarge) {
      return tl::unexpected(SchemeError{413, "request body too large"});
    }
    return tl::unexpected(SchemeError{500, "the request body could not be read"});
  }
  if (content_type == "application/json") {
    auto value = parse_json(*bytes);
    if (!value) return tl::unexpected(SchemeError{500, std::move(value.error())});
    // The tag names the variant alternative outright, so no implicit conversion between a JSON
    // value and a string takes part.
    return Body(std::in_place_type<nlohmann::json>, std::move(*value));
  }
  return Body(std::in_place_type<std::string>, std::move(*bytes));
}

tl::expected<BridgeRequest, SchemeError> parse_scheme_request(
    const platform::SchemeRequest& request) {
  auto call = parse_scheme_headers(request);
  if (!call) return tl::unexpected(SchemeError{500, std::move(call.error())});
  // Reached only when the headers were accepted; a refused call leaves the body unread.
  auto body = read_scheme_body(request, call->content_type);
  if (!body) return tl::unexpected(std::move(body.error()));
  call->request.body = std::move(*body);
  return std::move(call->request);
}

namespace {
void add_cors(platform::SchemeResponse& response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  // Browsers hide non-standard response headers from cross-origin scripts unless they are listed
  // here; without this the page could not read the result header.
  response.headers.emplace_back("Access-Control-Expose-Headers", std::string(kResultHeader));
}
}  // namespace

platform::SchemeResponse options_response() {
  platform::SchemeResponse response;
  response.status = 200;
  // Answers the browser's preflight, which asks permission for the custom request headers. POST
  // needs no method entry of its own.
  response.headers.emplace_back("Access-Control-Allow-Headers", "*");
  add_cors(response);
  return response;
}

platform::SchemeResponse plain_text_response(int status, std::string_view text) {
  platform::SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = std::string(text);
  add_cors(response);
  return response;
}

platform::SchemeResponse dropped_response() {
  platform::SchemeResponse response;
  response.status = 204;
  // Must stay equal to kResultDropped, the value the page side is told to expect.
  response.headers.emplace_back(std::string(kResultHeader), "dropped");
  add_cors(response);
  return response;
}

platform::SchemeResponse to_scheme_response(const Response& response) {
  platform::SchemeResponse out;
  // A command's failure also has status 200; only the result header, "ok" or "error", separates it
  // from success.
  out.status = 200;
  switch (response.kind) {
    case Response::Kind::Json:
      out.headers.emplace_back("Content-Type", "application/json");
      out.headers.emplace_back(std::string(kResultHeader), "ok");
      break;
    case Response::Kind::Raw:
      out.headers.emplace_back("Content-Type", "application/octet-stream");
      out.headers.emplace_back(std::string(kResultHeader), "ok");
      break;
    case Response::Kind::Error:
      out.headers.emplace_back("Content-Type", "application/json");
      out.headers.emplace_back(std::string(kResultHeader), "error");
      break;
  }
  out.body = response.body;
  add_cors(out);
  return out;
}

tl::expected<BridgeRequest, std::string> parse_fallback_message(std::string_view message,
                                                                std::string caller_url) {
  if (message.size() > kMaxBodyBytes) {
    return tl::unexpected("message too large: " + std::to_string(message.size()) +
                          " bytes, at most " + std::to_string(kMaxBodyBytes));
  }
  auto read = parse_json(message);
  if (!read) return tl::unexpected(std::move(read.error()));
  json parsed = std::move(*read);
  if (!parsed.is_object()) {
    return tl::unexpected("invalid type: " + json_text::type_name(parsed) +
                          ", expected a message object");
  }
  BridgeRequest out;
  auto command = string_member(parsed, "cmd");
  if (!command) return tl::unexpected(std::move(command.error()));
  out.command = std::move(*command);
  auto callback = id_member(parsed, "callback");
  if (!callback) return tl::unexpected(std::move(callback.error()));
  out.callback = *callback;
  auto error = id_member(parsed, "error");
  if (!error) return tl::unexpected(std::move(error.error()));
  out.error = *error;
  auto key = string_member(parsed, kInvokeKeyMember);
  if (!key) return tl::unexpected(std::move(key.error()));
  out.invoke_key = std::move(*key);

  // Absent and null options mean the same. Inside them, headers that are not an object, and header
  // values that are not strings, are skipped without an error.
  if (const auto options = parsed.find("options"); options != parsed.end() && !options->is_null()) {
    if (!options->is_object()) {
      return tl::unexpected("invalid type for `options`: " + json_text::type_name(*options) +
                            ", expected an object");
    }
    if (const auto headers = options->find("headers");
        headers != options->end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        if (value.is_string()) out.headers.emplace_back(name, value.get<std::string>());
      }
    }
  }
  const auto payload = parsed.find("payload");
  // A missing payload becomes an empty object, while an explicit null stays null. The message's
  // own object uses one nesting level, so a payload can be at most 127 deep.
  out.body = payload == parsed.end() ? json::object() : std::move(*payload);
  // The URL comes from the caller, never from the message, so a page cannot name its own origin.
  out.url = std::move(caller_url);
  return out;
}

std::string callback_script(uint32_t callback, uint32_t error, const Response& response) {
  switch (response.kind) {
    case Response::Kind::Raw: {
      std::string array = "[";
      for (size_t i = 0; i < response.body.size(); ++i) {
        if (i) array.push_back(',');
        // The cast keeps bytes above 0x7F positive: 0xFF is written as 255, not -1. The bytes 00
        // FF become [0,255], and an empty body becomes [].
        array += std::to_string(static_cast<unsigned char>(response.body[i]));
      }
      array.push_back(']');
      return run_callback(callback, js_expression_for_json(array));
    }
    case Response::Kind::Json:
    case Response::Kind::Error: {
      const uint32_t id = response.kind == Response::Kind::Json ? callback : error;
      // The text becomes script source: anything but one well-formed JSON value could
      // change what the script does, so it is checked before it is embedded.
      if (!json::accept(response.body)) {
        // The error id is used even when the command reported success, so the page's call still
        // ends. dump() supplies the quotes that make the text a string literal.
        return run_callback(error, json("the command's answer is not valid JSON").dump());
      }
      return run_callback(id, js_expression_for_json(response.body));
    }
  }
  // Reached only if `kind` holds a value outside the enumerators; the script is then empty.
  return {};
}

// Dumping the text as a JSON string quotes and escapes it, so it cannot break out of the call.
// Invalid UTF-8 is replaced, because a strict dump would throw.
std::string console_error_script(std::string_view text) {
  return "console.error(" +
         json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

}  // namespace quenlo::bridge
