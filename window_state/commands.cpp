#include "window_state/commands.h"

#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "bridge/worker_pool.h"

namespace quenlo::window_state {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFilename = "filename";
constexpr std::string_view kSave = "save_window_state";
constexpr std::string_view kRestore = "restore_state";

std::string type_name(const json& v) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0))
    return "an unsigned integer";
  if (v.is_number_integer()) return "a negative integer";
  if (v.is_number_float()) return "a floating-point number";
  return std::string("a ") + v.type_name();
}

// Argument texts of the page bridge: what a page sees when a call's arguments are wrong.
std::string bytes_payload(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}
std::string invalid_arg(std::string_view command, std::string_view key, const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + why;
}

// The member `key` of a JSON object body; nothing when absent or null.
const json* member(const bridge::Body& body, std::string_view key) {
  const auto* value = std::get_if<json>(&body);
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  if (it == value->end() || it->is_null()) return nullptr;
  return &*it;
}

// "flags": optional unsigned 32-bit; `fallback` when absent.
tl::expected<WindowStateFlags, std::string> read_flags(std::string_view command,
                                                       const bridge::Body& body,
                                                       WindowStateFlags fallback) {
  if (std::holds_alternative<std::string>(body))
    return tl::unexpected(bytes_payload(command, "flags"));
  const json* v = member(body, "flags");
  if (v == nullptr) return fallback;
  // A JSON reader may hand a non-negative number over as signed or as unsigned.
  bool fits =
      v->is_number_unsigned() ? v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
      : v->is_number_integer()
          ? v->get<int64_t>() >= 0 && v->get<int64_t>() <= std::numeric_limits<uint32_t>::max()
          : false;
  if (!fits) {
    return tl::unexpected(
        invalid_arg(command, "flags", "expected an unsigned 32-bit integer, got " + type_name(*v)));
  }
  return static_cast<WindowStateFlags>(v->get<uint64_t>());
}

tl::expected<std::string, std::string> read_label(std::string_view command,
                                                  const bridge::Body& body) {
  if (std::holds_alternative<std::string>(body))
    return tl::unexpected(bytes_payload(command, "label"));
  const json* v = member(body, "label");
  if (v == nullptr)
    return tl::unexpected("command " + std::string(command) + " missing required key label");
  if (!v->is_string())
    return tl::unexpected(invalid_arg(command, "label", "expected a string, got " + type_name(*v)));
  return v->get<std::string>();
}

std::optional<std::string> check_flags(WindowStateFlags flags) {
  if (flags > kStateAll) return "Invalid state flags bits: " + std::to_string(flags);
  return std::nullopt;
}

// Runs `job` on the main thread and waits for its outcome. Windows belong to the main
// thread, and so does the store lock's other user, the event handling: doing the whole
// job there (rather than holding the store lock here while waiting for the main thread)
// is what keeps the two from waiting on each other.
platform::Status on_main_and_wait(const WindowStateComponent& component,
                                  std::function<platform::Status()> job) {
  auto promise = std::make_shared<std::promise<platform::Status>>();
  auto future = promise->get_future();
  const auto& run = component.run_on_main();
  if (!run || !run([promise, job = std::move(job)] { promise->set_value(job()); })) {
    return platform::fail("the event loop has ended");
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The loop dropped the job without running it.
    return platform::fail("the event loop has ended");
  }
}

void answer(const std::shared_ptr<bridge::Responder>& responder, const platform::Status& status) {
  if (!responder) return;
  responder->respond(status ? bridge::Response::json(nullptr)
                            : bridge::Response::error(status.error().message));
}

}  // namespace

BackgroundRunner detached_thread_runner() {
  return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

WindowStateModule::WindowStateModule(std::shared_ptr<const WindowStateComponent> component,
                                     BackgroundRunner background)
    : m_component(std::move(component)), m_background(std::move(background)) {
  if (!m_background) m_background = detached_thread_runner();
}

bool WindowStateModule::has_command(std::string_view command) const {
  return command == kFilename || command == kSave || command == kRestore;
}

void WindowStateModule::invoke(bridge::Invocation invocation) {
  auto responder = invocation.responder;
  if (!responder) return;
  const auto& options = m_component->options();
  // The bridge's pool when the call comes through the bridge; our own runner otherwise.
  bridge::WorkerPool* pool = invocation.workers;
  auto background = [this, pool, responder](std::function<void()> task) {
    if (pool == nullptr) return m_background(std::move(task));
    if (!pool->post(std::move(task)))
      responder->respond(bridge::Response::error("the program is shutting down"));
  };

  if (invocation.command == kFilename) {
    responder->respond(bridge::Response::json(options.filename));
    return;
  }

  if (invocation.command == kSave) {
    auto flags = read_flags(kSave, invocation.body, options.flags);
    if (!flags) return responder->respond(bridge::Response::error(flags.error()));
    background([component = m_component, responder, flags = *flags] {
      if (auto bad = check_flags(flags)) return responder->respond(bridge::Response::error(*bad));
      answer(responder, on_main_and_wait(*component, [component, flags]() -> platform::Status {
               auto store = component->store();
               platform::Runtime* runtime = component->runtime();
               if (!store || !runtime) return platform::fail("the window state is not loaded");
               return write_window_state_file(*store, *runtime, component->directory(), flags);
             }));
    });
    return;
  }

  if (invocation.command == kRestore) {
    auto label = read_label(kRestore, invocation.body);
    if (!label) return responder->respond(bridge::Response::error(label.error()));
    auto flags = read_flags(kRestore, invocation.body, options.flags);
    if (!flags) return responder->respond(bridge::Response::error(flags.error()));
    background([component = m_component, responder, label = *label, flags = *flags] {
      if (auto bad = check_flags(flags)) return responder->respond(bridge::Response::error(*bad));
      answer(responder,
             on_main_and_wait(*component, [component, label, flags]() -> platform::Status {
               auto store = component->store();
               platform::Runtime* runtime = component->runtime();
               if (!store || !runtime) return platform::fail("the window state is not loaded");
               platform::Window* window = runtime->window(label);
               if (window == nullptr)
                 return platform::fail("Couldn't find window with label: " + label);
               return apply_window_state(*store, *window, flags);
             }));
    });
    return;
  }

  responder->respond(bridge::Response::error("Command " + invocation.command + " not found"));
}

}  // namespace quenlo::window_state
