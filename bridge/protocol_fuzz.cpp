// Fuzz target: the "ipc" scheme request parser and the answers built from it. The input
// is a request in a small text form: the first line is the path, the following lines up
// to an empty line are "Name: value" headers, the rest is the body, which fuzz_input.h's
// expand() may blow up past the body limit (huge bodies, deep nesting). Whatever the
// bytes, parsing must end in a request or an error, every text that reaches a page must
// be valid UTF-8, the headers must be judged without reading the body, a body over the
// limit must be refused unread, and no parsed value may nest deeper than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/fuzz_input.h"
#include "bridge/protocol.h"

namespace {

using nlohmann::json;

using quenlo::bridge::fuzzing::depth;
using quenlo::bridge::fuzzing::require;

void require_utf8(const std::string& text) {
  // A strict dump throws on invalid UTF-8; that is a finding.
  try {
    (void)json(text).dump();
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
  std::string body;
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    pos = input.find('\n', start);
    const std::string_view line =
        input.substr(start, pos == std::string_view::npos ? pos : pos - start);
    if (line.empty()) {
      if (pos != std::string_view::npos) {
        body = bridge::fuzzing::expand(input.substr(pos + 1), 3 * bridge::kMaxBodyBytes);
      }
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // The reader counts how often it is asked; the headers alone must never ask it.
  int reads = 0;
  const size_t body_size = body.size();
  request.read_body = [&reads, inner = platform::body_from(std::move(body))](size_t limit) {
    ++reads;
    return inner(limit);
  };

  require_utf8(bridge::command_from_path(request.path));
  auto call = bridge::parse_scheme_headers(request);
  require(reads == 0);
  if (!call) {
    require_utf8(call.error());
    (void)bridge::plain_text_response(500, call.error());
    return 0;
  }
  require_utf8(call->request.command);
  // What the page receives for a refusal of this key, and for a wrong key.
  const auto refusal =
      bridge::Response::error("Command " + call->request.command + " not allowed by ACL");
  (void)bridge::to_scheme_response(refusal);
  (void)bridge::callback_script(call->request.callback, call->request.error, refusal);
  (void)bridge::dropped_response();

  auto parsed = bridge::read_scheme_body(request, call->content_type);
  require(reads == 1);
  if (!parsed) {
    require((parsed.error().status == 413) == (body_size > bridge::kMaxBodyBytes));
    (void)bridge::plain_text_response(parsed.error().status, parsed.error().text);
    return 0;
  }
  require(body_size <= bridge::kMaxBodyBytes);
  if (const auto* value = std::get_if<json>(&*parsed)) {
    require(depth(*value) <= bridge::kMaxJsonDepth);
  }
  return 0;
}
