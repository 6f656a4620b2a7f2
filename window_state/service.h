// The window-state service as the application registers it ("window-state", 4th in the
// registration order): it loads the state file while the application is built, tracks
// every window created, keeps the records current from window events, writes the file on
// the exit event, and offers the "window-state" commands to the page bridge.
//
// Threads: every hook runs on the main thread (see service/service.h).
// Ownership: the service owns the component, shared with its bridge module.
#pragma once

#include <memory>
#include <string_view>

#include "service/service.h"
#include "window_state/commands.h"
#include "window_state/window_state.h"

namespace quenlo::window_state {

class WindowStateService : public service::Service {
 public:
  // The program's configuration: ".window-state.json", flags 55, every window tracked.
  WindowStateService();
  explicit WindowStateService(WindowStateComponent::Options options);

  std::string_view name() const override { return "window-state"; }
  platform::Status initialize(service::AppHandle app) override;
  std::shared_ptr<bridge::Module> bridge_module() override { return m_module; }
  void on_window_created(platform::Window& window) override;
  void on_event(platform::AppEvent& event) override;

  const WindowStateComponent& component() const { return *m_component; }

 private:
  std::shared_ptr<WindowStateComponent> m_component;
  std::shared_ptr<WindowStateModule> m_module;
};

}  // namespace quenlo::window_state
