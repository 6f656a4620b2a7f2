// What a module of the page bridge implements: a named set of commands that pages
// call as "plugin:" + module name + "|" + command name.
//
// Threads: Module::invoke is called on the main thread. A command answers through its
// Responder at once or later from any thread (the worker pool); the first answer wins.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quenlo::platform {
class Window;
class WebView;
}  // namespace quenlo::platform

namespace quenlo::bridge {

class WorkerPool;

// The answer to one call: success with JSON text, success with raw bytes, or failure
// with a JSON value (for refusals and most errors a JSON string).
struct Response {
  enum class Kind { Json, Raw, Error };
  Kind kind = Kind::Json;
  std::string body;  // Json: JSON text; Raw: bytes; Error: JSON text of the error value

  // Invalid UTF-8 in a string becomes U+FFFD: dumping never throws.
  static Response json(const nlohmann::json& value) {
    return {Kind::Json, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  static Response raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
  static Response error(std::string_view text) { return json_error(nlohmann::json(text)); }
  static Response json_error(const nlohmann::json& value) {
    return {Kind::Error, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
};

// Answers one call at most once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void respond(Response response) = 0;
};

// The body of a call: a JSON value, or raw bytes.
using Body = std::variant<nlohmann::json, std::string>;

struct Invocation {
  std::string command;  // the command name, without module
  Body body;
  platform::Window* window = nullptr;    // the window holding the calling page
  platform::WebView* webview = nullptr;  // the calling web view
  std::shared_ptr<Responder> responder;
  // The pool for commands that answer later: a command may post its work here and
  // answer from there. Never null when the bridge dispatches a call.
  WorkerPool* workers = nullptr;
};

class Module {
 public:
  virtual ~Module() = default;
  virtual std::string_view name() const = 0;
  virtual bool has_command(std::string_view command) const = 0;
  virtual void invoke(Invocation invocation) = 0;
};

}  // namespace quenlo::bridge
