/*
 * Answers the page commands that name, save and restore window state, splitting the work between
 * threads. invoke() reads the arguments and picks a runner, the bridge's pool or the module's own;
 * the background task then checks the flags and hands one job to the main thread through
 * on_main_and_wait(). The job's status comes back through a promise, and answer() turns it into
 * the reply. Save and restore tasks hold shared pointers to the component and the responder, so
 * they can outlast the invoke() call.
 */
#include "window_state/commands.h"

#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "bridge/args.h"
#include "bridge/worker_pool.h"

namespace quenlo::window_state {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFilename = "filename";
constexpr std::string_view kSave = "save_window_state";
constexpr std::string_view kRestore = "restore_state";

std::optional<std::string> check_flags(WindowStateFlags flags) {
  // Compared as one number, not bit by bit: zero and kStateAll itself pass, anything larger is
  // refused.
  if (flags > kStateAll) return "Invalid state flags bits: " + std::to_string(flags);
  return std::nullopt;
}

// Runs `job` on the main thread and waits for its outcome. Windows belong to the main
// thread, and so does the store lock's other user, the event handling: doing the whole
// job there (rather than holding the store lock here while waiting for the main thread)
// is what keeps the two from waiting on each other.
platform::Status on_main_and_wait(const WindowStateComponent& component,
                                  std::function<platform::Status()> job) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<platform::Status>>();
  auto future = promise->get_future();
  const auto& run = component.run_on_main();
  // An empty runner is tested first, since calling it would throw. A false return means the job
  // was not accepted, so there is no outcome to wait for.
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

// Success is sent as JSON null, since save and restore produce no data; a failure carries the
// status message.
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
  // Calling an empty std::function throws, so a missing runner is replaced here and invoke() needs
  // no check.
  if (!m_background) m_background = detached_thread_runner();
}

bool WindowStateModule::has_command(std::string_view command) const {
  return command == kFilename || command == kSave || command == kRestore;
}

void WindowStateModule::invoke(bridge::Invocation invocation) {
  auto responder = invocation.responder;
  // Without a responder nothing runs, not even a save.
  if (!responder) return;
  const auto& options = m_component->options();
  // The bridge's pool when the call comes through the bridge; our own runner otherwise.
  bridge::WorkerPool* pool = invocation.workers;
  auto background = [this, pool, responder](std::function<void()> task) {
    if (pool == nullptr) return m_background(std::move(task));
    // A refused task never runs and so cannot answer; the error is sent from here instead.
    if (!pool->post(std::move(task)))
      responder->respond(bridge::Response::error("the program is shutting down"));
  };

  if (invocation.command == kFilename) {
    responder->respond(bridge::Response::json(options.filename));
    return;
  }

  if (invocation.command == kSave) {
    auto flags = bridge::optional_arg<WindowStateFlags>(invocation, "flags");
    // Two layers: the outer one holds an argument error, the inner one is empty when no flags were
    // given. With configured flags of 55, an omitted argument saves with 55.
    if (!flags) return responder->respond(bridge::Response::error(flags.error()));
    background([component = m_component, responder, flags = flags->value_or(options.flags)] {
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
    auto label = bridge::required_arg<std::string>(invocation, "label");
    if (!label) return responder->respond(bridge::Response::error(label.error()));
    auto flags = bridge::optional_arg<WindowStateFlags>(invocation, "flags");
    if (!flags) return responder->respond(bridge::Response::error(flags.error()));
    background([component = m_component, responder, label = *label,
                flags = flags->value_or(options.flags)] {
      if (auto bad = check_flags(flags)) return responder->respond(bridge::Response::error(*bad));
      answer(responder,
             on_main_and_wait(*component, [component, label, flags]() -> platform::Status {
               auto store = component->store();
               platform::Runtime* runtime = component->runtime();
               if (!store || !runtime) return platform::fail("the window state is not loaded");
               // Looked up when the job runs, not when the command arrives, so no window pointer
               // is held while the task waits.
               platform::Window* window = runtime->window(label);
               if (window == nullptr)
                 return platform::fail("Couldn't find window with label: " + label);
               return apply_window_state(*store, *window, flags);
             }));
    });
    return;
  }

  // Reached only by names that has_command() denies.
  responder->respond(bridge::Response::error("Command " + invocation.command + " not found"));
}

}  // namespace quenlo::window_state
