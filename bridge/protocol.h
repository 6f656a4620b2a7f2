// The wire forms of a page call: parsing an "ipc" scheme request or a fallback message
// into a BridgeRequest, and turning a Response into an HTTP answer or into the script
// that runs the page's callback.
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

// Parses a POST to the "ipc" scheme. The error is the plain text the page receives with
// status 500; checks run in a fixed order and the first failure wins.
tl::expected<BridgeRequest, std::string> parse_scheme_request(
    const platform::SchemeRequest& request);

// Answers of the scheme handler; every one carries the CORS headers the page's fetch
// needs to read it.
platform::SchemeResponse options_response();
platform::SchemeResponse plain_text_response(int status, std::string_view text);
platform::SchemeResponse to_scheme_response(const Response& response);

// Parses a string posted to the "ipc" message handler. `caller_url` is the URL of the
// page in the web view that received it.
tl::expected<BridgeRequest, std::string> parse_fallback_message(std::string_view message,
                                                                std::string caller_url);

// The script that hands `response` to the page: a call of runCallback with the success
// id and the result, or with the error id and the error value.
std::string callback_script(uint32_t callback, uint32_t error, const Response& response);

// The script that writes `text` to the page's console as an error.
std::string console_error_script(std::string_view text);

// `text` with invalid UTF-8 replaced by U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view text);

}  // namespace quenlo::bridge
