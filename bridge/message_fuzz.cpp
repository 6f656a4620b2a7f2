// Fuzz target: the fallback message parser and the scripts that answer it. Any string a
// page posts must end in a request or in a console-error script; the answer script for
// any JSON-typed text (valid or not) must be built without a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = bridge::parse_fallback_message(input, "https://localhost/");
  if (!parsed) {
    (void)bridge::console_error_script(parsed.error());
  } else {
    (void)bridge::callback_script(parsed->callback, parsed->error,
                                  bridge::Response::error(parsed->command));
  }
  // The input as a command's answer: embedded when it is JSON, refused otherwise.
  (void)bridge::callback_script(1, 2,
                                bridge::Response{bridge::Response::Kind::Json, std::string(input)});
  (void)bridge::callback_script(1, 2, bridge::Response::raw(std::string(input)));
  return 0;
}
