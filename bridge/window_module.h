// The "window" module of the page bridge: the two commands the drag regions need,
// "start_dragging" and "internal_toggle_maximize". Both take an optional "label"; absent
// or empty means the window of the calling page.
//
// Threads: invoke() runs on the main thread and answers at once. The module keeps the
// window lookup it was given; the lookup must stay valid for the module's life.
#pragma once

#include <functional>
#include <string_view>

#include "bridge/module.h"
#include "platform/window.h"

namespace quenlo::bridge {

class WindowModule final : public Module {
 public:
  // `find_window` returns the window with that label, or nullptr.
  explicit WindowModule(std::function<platform::Window*(std::string_view label)> find_window)
      : m_find_window(std::move(find_window)) {}

  std::string_view name() const override { return "window"; }
  bool has_command(std::string_view command) const override;
  void invoke(Invocation invocation) override;

 private:
  std::function<platform::Window*(std::string_view)> m_find_window;
};

// A module that owns a name but offers pages no command. The bridge registers one for
// each module name the program reserves ("window-state", "dialog", "opener", "updater")
// when no service supplies it, so the name is known whatever is registered.
class ReservedModule final : public Module {
 public:
  explicit ReservedModule(std::string name) : m_name(std::move(name)) {}
  std::string_view name() const override { return m_name; }
  bool has_command(std::string_view) const override { return false; }
  void invoke(Invocation invocation) override {
    invocation.responder->respond(Response::error("Command " + invocation.command + " not found"));
  }

 private:
  std::string m_name;
};

}  // namespace quenlo::bridge
