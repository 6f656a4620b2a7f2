/*
 * Forwards the application's hooks to one component, which the bridge module shares; initialize()
 * attaches the runtime and the way onto the main thread that the module's commands need.
 */
#include "window_state/service.h"

#include <utility>

namespace quenlo::window_state {

WindowStateService::WindowStateService() : WindowStateService(WindowStateComponent::Options{}) {}

WindowStateService::WindowStateService(WindowStateComponent::Options options)
    : m_component(std::make_shared<WindowStateComponent>(std::move(options))),
      m_module(std::make_shared<WindowStateModule>(m_component, detached_thread_runner())) {}

platform::Status WindowStateService::initialize(service::AppHandle app) {
  // The handle is copied into the callback, which can therefore outlive this call.
  m_component->attach(app.runtime(),
                      [app](std::function<void()> job) { return app.run_on_main(std::move(job)); });
  return {};
}

void WindowStateService::on_window_created(platform::Window& window) {
  m_component->track_window_state(window);
}

void WindowStateService::on_event(platform::AppEvent& event) { m_component->on_event(event); }

}  // namespace quenlo::window_state
