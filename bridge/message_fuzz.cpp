// Fuzz target: the fallback message parser and the scripts that answer it. The input may
// be blown up by fuzz_input.h's expand() past the message limit (huge messages, deep
// nesting). Any string a page posts must end in a request or in a console-error script;
// a message over the limit is refused; no parsed payload nests deeper than the limit;
// the answer script for any JSON-typed text (valid or not) must be built without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/fuzz_input.h"
#include "bridge/protocol.h"

using quenlo::bridge::fuzzing::depth;
using quenlo::bridge::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlo;
  const std::string message = bridge::fuzzing::expand(
      std::string_view(reinterpret_cast<const char*>(data), size), 3 * bridge::kMaxBodyBytes);
  // Callers that are not the service's pages: the parser takes any caller as given.
  const char* callers[] = {"https://localhost/", "null", "data:text/html,x", ""};
  auto parsed = bridge::parse_fallback_message(message, callers[size % 4]);
  if (!parsed) {
    (void)bridge::console_error_script(parsed.error());
  } else {
    require(message.size() <= bridge::kMaxBodyBytes);
    // The message as a whole, payload included, is within the depth limit.
    if (const auto* body = std::get_if<nlohmann::json>(&parsed->body)) {
      require(depth(*body) < bridge::kMaxJsonDepth);
    }
    (void)bridge::callback_script(parsed->callback, parsed->error,
                                  bridge::Response::error(parsed->command));
  }
  if (size > 64 * 1024) return 0;
  // The input as a command's answer: embedded when it is JSON, refused otherwise.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)bridge::callback_script(1, 2,
                                bridge::Response{bridge::Response::Kind::Json, std::string(input)});
  (void)bridge::callback_script(1, 2, bridge::Response::raw(std::string(input)));
  return 0;
}
