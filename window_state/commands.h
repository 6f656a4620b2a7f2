// The "window-state" module of the page bridge: "filename", "save_window_state" and
// "restore_state". (The program's permission table refuses them to every page; they
// work for any page a future table lets through.)
//
// Threads: invoke() runs on the main thread. "filename" answers at once; the other two
// run as background tasks, which reach the windows only through the main thread and
// wait there for the outcome, then answer from the background.
//
// Ownership: the module shares the component with the service that made it; the
// component outlives every task (the application is never destroyed while it runs).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "bridge/module.h"
#include "window_state/window_state.h"

namespace quenlo::window_state {

// Runs a task off the main thread.
using BackgroundRunner = std::function<void(std::function<void()>)>;

// A detached thread per task.
BackgroundRunner detached_thread_runner();

class WindowStateModule : public bridge::Module {
 public:
  WindowStateModule(std::shared_ptr<const WindowStateComponent> component,
                    BackgroundRunner background);

  std::string_view name() const override { return "window-state"; }
  bool has_command(std::string_view command) const override;
  void invoke(bridge::Invocation invocation) override;

 private:
  std::shared_ptr<const WindowStateComponent> m_component;
  BackgroundRunner m_background;
};

}  // namespace quenlo::window_state
