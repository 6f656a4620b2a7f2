// Fuzz target: the "ipc" scheme request parser and the answers built from it. The input
// is a request in a small text form: the first line is the path, the following lines up
// to an empty line are "Name: value" headers, the rest is the body. Whatever the bytes,
// parsing must end in a request or an error text, and every text that reaches a page
// must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/protocol.h"

namespace {

void require_utf8(const std::string& text) {
  // A strict dump throws on invalid UTF-8; that is a finding.
  try {
    (void)nlohmann::json(text).dump();
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::SchemeRequest request;
  request.method = "POST";
  size_t pos = input.find('\n');
  request.path = std::string(input.substr(0, pos));
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    pos = input.find('\n', start);
    const std::string_view line =
        input.substr(start, pos == std::string_view::npos ? pos : pos - start);
    if (line.empty()) {
      if (pos != std::string_view::npos) request.body = std::string(input.substr(pos + 1));
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  require_utf8(bridge::command_from_path(request.path));
  auto parsed = bridge::parse_scheme_request(request);
  if (!parsed) {
    (void)bridge::plain_text_response(500, parsed.error());
    return 0;
  }
  require_utf8(parsed->command);
  // What the page receives for a refusal of this key.
  const auto refusal =
      bridge::Response::error("Command " + parsed->command + " not allowed by ACL");
  (void)bridge::to_scheme_response(refusal);
  (void)bridge::callback_script(parsed->callback, parsed->error, refusal);
  return 0;
}
