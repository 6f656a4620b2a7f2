// The wire forms of a page call: parsing an "ipc" scheme request or a fallback message
// into a BridgeRequest, and turning a Response into an HTTP answer or into the script
// that runs the page's callback.
//
// What a page sends is read cheapest first: a scheme request's headers are parsed
// without touching its body, so the caller can drop or refuse the call before the body
// is read at all; a body or message is read only up to kMaxBodyBytes, and JSON nested
// deeper than kMaxJsonDepth is refused before it is parsed. No page of the service comes
// near either limit (its calls carry a few small members).
//
// Threads: pure functions; any thread. Every returned value is owned by the caller.
// Nothing here throws: malformed input comes back as an error text for the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "bridge/module.h"
#include "platform/webview.h"

namespace quenlo::bridge {

// One call from a page, whichever transport carried it.
struct BridgeRequest {
  std::string command;    // the command key, e.g. "plugin:window|start_dragging"
  uint32_t callback = 0;  // page-side id run on success
  uint32_t error = 0;     // page-side id run on failure
  std::string url;        // the caller: the Origin header, or the page's URL
  Body body;              // JSON value or raw bytes
  platform::Headers headers;
  std::string invoke_key;
};

// The longest body of a scheme request, and the longest fallback message, in bytes.
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
// The deepest nesting of arrays and objects a JSON body or message may have.
inline constexpr size_t kMaxJsonDepth = 128;

// Fallback answers longer than this that start with "{" or "[" are embedded through
// JSON.parse, which engines parse faster than an object literal of the same size.
inline constexpr size_t kJsonParseThreshold = 10 * 1024;
// The longest string a JavaScript engine is guaranteed to hold is below this.
inline constexpr size_t kMaxScriptStringLength = 1'073'741'822;

// Header lookup by name, ignoring ASCII case; the first occurrence wins.
std::optional<std::string_view> find_header(const platform::Headers& headers,
                                            std::string_view name);

// The URL path of a scheme request as a command key: one leading "/" removed, percent
// escapes decoded, and invalid UTF-8 replaced by U+FFFD.
std::string command_from_path(std::string_view path);

// A scheme request whose headers have been read: the call without its body, and the
// content type that says how to read the body.
struct SchemeCall {
  BridgeRequest request;     // body still empty
  std::string content_type;  // "application/json" or "application/octet-stream"
};

// A scheme request the handler answers itself, with a plain-text body.
struct SchemeError {
  int status = 500;
  std::string text;
};

// Parses the headers of a POST to the "ipc" scheme; the body is not read. The error is
// the plain text the page receives with status 500; checks run in a fixed order and the
// first failure wins.
tl::expected<SchemeCall, std::string> parse_scheme_headers(const platform::SchemeRequest& request);

// Reads the body of a scheme request by its content type: the raw bytes, or the JSON
// value. A body longer than kMaxBodyBytes is answered with 413, one that cannot be read
// or parsed with 500 and the reader's text.
tl::expected<Body, SchemeError> read_scheme_body(const platform::SchemeRequest& request,
                                                 std::string_view content_type);

// Parses JSON text, refusing text nested deeper than kMaxJsonDepth before parsing it.
// The error is the reader's text.
tl::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Both steps at once: the headers, then the body.
tl::expected<BridgeRequest, SchemeError> parse_scheme_request(
    const platform::SchemeRequest& request);

// Answers of the scheme handler; every one carries the CORS headers the page's fetch
// needs to read it.
platform::SchemeResponse options_response();
platform::SchemeResponse plain_text_response(int status, std::string_view text);
platform::SchemeResponse to_scheme_response(const Response& response);
// The answer to a call that was dropped (its invoke key did not match): it carries no
// result, only the result header's value "dropped", which the page's bridge script
// takes as "no answer will come". Answering at all lets the web view release the request
// and its body at once instead of holding them until the page goes away.
platform::SchemeResponse dropped_response();

// Parses a string posted to the "ipc" message handler. `caller_url` is the URL of the
// page in the web view that received it. A message longer than kMaxBodyBytes is refused
// before it is parsed.
tl::expected<BridgeRequest, std::string> parse_fallback_message(std::string_view message,
                                                                std::string caller_url);

// The script that hands `response` to the page: a call of runCallback with the success
// id and the result, or with the error id and the error value.
std::string callback_script(uint32_t callback, uint32_t error, const Response& response);

// The script that writes `text` to the page's console as an error.
std::string console_error_script(std::string_view text);

}  // namespace quenlo::bridge
