/*
 * Carries window requests from the calling thread to the main thread. Show, hide, focus and
 * navigate each pass a small action to with_window, which wraps it in a job for run_on_main; the
 * label is looked up only when that job runs.
 */
#include "service/service.h"

#include <cassert>
#include <utility>

namespace quenlo::service {

platform::Runtime& AppHandle::runtime() const {
  platform::Runtime& runtime = m_host->runtime();
  assert(runtime.on_main_thread() && "AppHandle::runtime() is for the main thread only");
  return runtime;
}

bool AppHandle::run_on_main(std::function<void()> job) const {
  // Asks m_host directly, because AppHandle::runtime() would assert on the other threads this
  // method serves.
  platform::Runtime& runtime = m_host->runtime();
  if (runtime.on_main_thread()) {
    // Here the job has finished before the call returns; a posted one may still be waiting.
    job();
    return true;
  }
  return runtime.post(std::move(job));
}

namespace {

// Runs `act` on the window labelled `label`, on the main thread, if it exists then.
void with_window(const AppHandle& app, const std::string& label,
                 std::function<void(platform::Window&)> act) {
  // Captures the host pointer and a copy of the label, since a posted job can outlive both `app`
  // and the caller's string.
  app.run_on_main([host = app.host(), label, act = std::move(act)] {
    if (platform::Window* window = host->runtime().window(label)) {
      act(*window);
    }
  });
}

}  // namespace

void AppHandle::show_window(const std::string& label) const {
  with_window(*this, label, [](platform::Window& window) { (void)window.show(); });
}

void AppHandle::hide_window(const std::string& label) const {
  with_window(*this, label, [](platform::Window& window) { (void)window.hide(); });
}

void AppHandle::focus_window(const std::string& label) const {
  with_window(*this, label, [](platform::Window& window) { (void)window.set_focus(); });
}

void AppHandle::navigate_window(const std::string& label, std::string url) const {
  with_window(*this, label, [url = std::move(url)](platform::Window& window) {
    (void)window.webview().load_url(url);
  });
}

// post() and request_exit() are the runtime's any-thread entry points.
void AppHandle::request_exit(int code) const { m_host->runtime().request_exit(code); }

}  // namespace quenlo::service
