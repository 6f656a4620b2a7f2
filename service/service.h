// The services the application registers, and the handle through which they (and the
// update thread, the navigation handlers and the setup step) reach the application. This
// floor sits below the subsystems: a subsystem implements Service and holds an AppHandle
// without seeing the application (app/), which implements Host.
//
// Threads: AppHandle is cheap to copy and safe to use from any thread; see each method.
// Service hooks are called on the main thread, in registration order, before the
// application's own run-event handler sees the same event.
// Ownership: the application outlives every handle (it is never destroyed while the
// program runs), so a handle is a plain pointer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"
#include "service/context.h"

namespace quenlo::bridge {
class Module;
}

namespace quenlo::service {

// What a handle reaches: the running application.
class Host {
 public:
  // Any thread.
  virtual const AppContext& context() const = 0;
  // Main thread only.
  virtual platform::Runtime& runtime() = 0;
  // Any thread.
  virtual void set_restart_on_exit() = 0;
  // Once the loop is gone (see AppHandle::run_exit_work).
  virtual void run_exit_work() = 0;

 protected:
  ~Host() = default;
};

// A reference to the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(Host* host) : m_host(host) {}

  // Any thread: the immutable context built at start-up.
  const AppContext& context() const { return m_host->context(); }
  // Main thread only: the platform runtime. Debug builds stop on a call from another
  // thread.
  platform::Runtime& runtime() const;
  // Any thread: runs `job` at once when called on the main thread, otherwise posts it to
  // the main loop (jobs posted from one thread run in the order posted). False when the
  // loop is gone.
  bool run_on_main(std::function<void()> job) const;
  // Any thread: window requests by label; carried out on the main thread. Failures and
  // missing windows are ignored.
  void show_window(const std::string& label) const;
  void hide_window(const std::string& label) const;
  void focus_window(const std::string& label) const;
  void navigate_window(const std::string& label, std::string url) const;
  // Any thread: asks the loop to exit with `code`.
  void request_exit(int code) const;
  // Any thread: marks that the program relaunches itself after the exit work.
  void set_restart_on_exit() const { m_host->set_restart_on_exit(); }
  // Once the loop is gone: runs the exit work unless the loop already did.
  void run_exit_work() const { m_host->run_exit_work(); }

  Host* host() const { return m_host; }

 private:
  Host* m_host = nullptr;
};

class Service {
 public:
  virtual ~Service() = default;
  // The module name the service is registered under ("opener", "dialog", ...).
  virtual std::string_view name() const = 0;
  // Called once while the application is built, in registration order. A failure stops
  // start-up ("Quenlo failed to start: ...").
  virtual platform::Status initialize(AppHandle app) {
    (void)app;
    return {};
  }
  // A line the About panel shows under the version, for instance why updates are off;
  // empty for none. Asked once while the application is built, before initialize.
  virtual std::string about_line() const { return {}; }
  // Scripts this service injects at document start into the main frame of every page.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // The page-bridge module carrying this service's commands, if any.
  virtual std::shared_ptr<bridge::Module> bridge_module() { return nullptr; }
  // A window is about to be created: the service may add to its web view's settings.
  virtual void configure_window(platform::WindowConfig& config) { (void)config; }
  // A window (and its web view) has just been created, before it is first shown.
  virtual void on_window_created(platform::Window& window) { (void)window; }
  // Every application event, before the run-event handler sees it.
  virtual void on_event(platform::AppEvent& event) { (void)event; }
};

}  // namespace quenlo::service
