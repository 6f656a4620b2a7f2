/*
 * Carries out the two window commands a page can send, on the calling window or on one found by
 * its label. invoke() reads the label, settles the target and passes an action to on_window(),
 * which answers once: null on success, otherwise the error's text. Unreadable arguments and
 * unknown commands are answered before any window is touched.
 */
#include "bridge/window_module.h"

#include <optional>
#include <string>

#include "bridge/args.h"

namespace quenlo::bridge {
namespace {

// Runs `action` on the chosen window and answers null, or the failure's text.
template <class Action>
void on_window(const Invocation& call, platform::Window* target, Action action) {
  if (!target) {
    call.responder->respond(Response::error("window not found"));
    return;
  }
  const platform::Status status = action(*target);
  call.responder->respond(status ? Response::json(nullptr)
                                 : Response::error(status.error().message));
}

// Asks about maximized before maximizable, so a maximized window can be restored even when it
// could not be maximized again. Doing nothing counts as success; a failed query ends the toggle
// with its error.
platform::Status toggle_maximize(platform::Window& window) {
  const auto resizable = window.is_resizable();
  if (!resizable) return tl::unexpected(resizable.error());
  // A window the user may not resize is left as it is.
  if (!*resizable) return {};
  const auto maximized = window.is_maximized();
  if (!maximized) return tl::unexpected(maximized.error());
  if (*maximized) return window.unmaximize();
  const auto maximizable = window.is_maximizable();
  if (!maximizable) return tl::unexpected(maximizable.error());
  return *maximizable ? window.maximize() : platform::Status{};
}

}  // namespace

bool WindowModule::has_command(std::string_view command) const {
  return command == "start_dragging" || command == "internal_toggle_maximize";
}

void WindowModule::invoke(Invocation call) {
  const auto label = optional_arg<std::string>(call, "label");
  if (!label) {
    call.responder->respond(Response::error(label.error()));
    return;
  }
  platform::Window* target = call.window;
  // An unknown label gives a null target, which on_window() reports; the calling window is not
  // used instead.
  if (*label && !(*label)->empty()) target = m_find_window(**label);

  if (call.command == "start_dragging") {
    on_window(call, target, [](platform::Window& w) { return w.start_dragging(); });
  } else if (call.command == "internal_toggle_maximize") {
    on_window(call, target, toggle_maximize);
  } else {
    call.responder->respond(Response::error("Command " + call.command + " not found"));
  }
}

}  // namespace quenlo::bridge
