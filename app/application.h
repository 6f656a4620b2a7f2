// The application object: the runtime, the compiled-in context, the registered
// services and the page bridge, for the whole run. It is the host every AppHandle
// reaches (service/service.h), delivers every application event to the services in registration
// order and then to the run-event handler, and creates windows.
//
// Threads: Builder and build() on the main thread. run() on the main thread; it returns
// when the event loop has ended. The AppHandle methods follow service/service.h. Everything
// else is main-thread only unless its comment says otherwise.
// Ownership: the Application owns the runtime, the context, the services and the page
// bridge; it is never destroyed while the event loop runs, so handles are plain pointers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "app/config.h"
#include "platform/runtime.h"
#include "service/service.h"

namespace quenlo::app {

using service::AppHandle;
using service::Service;

// Runs once when the event loop has started; an error stops the program with
// "Failed to setup app: " and the error's description.
using SetupStep = std::function<platform::Status(AppHandle app)>;
// Sees every application event after the services have.
using RunEventHandler = std::function<void(AppHandle app, platform::AppEvent& event)>;

// What the page bridge gives the application: it equips each web view the application
// creates (page scripts, the "ipc" scheme, the "ipc" message handler). `owner` keeps the
// bridge alive as long as the application.
struct PageBridgeHooks {
  std::function<void(platform::WebViewConfig& config, std::string_view window_label)> attach;
  std::shared_ptr<void> owner;
};
// Makes the page bridge with its built-in modules, before the menu and the services.
// `modules` holds one module per registered service, named like the service: each
// carries the commands of the module its service offers once initialised, and none
// before.
using PageBridgeFactory = std::function<tl::expected<PageBridgeHooks, std::string>(
    AppHandle app, std::vector<std::shared_ptr<bridge::Module>> modules)>;
// Hears each step of build() as it is taken: "page bridge", "menu", then
// "service <name>" per service initialised.
using StartObserver = std::function<void(std::string_view step)>;

class Application final : public service::Host {
 public:
  class Builder {
   public:
    // Services are initialised and see events in the order registered here.
    Builder& service(std::unique_ptr<Service> service);
    Builder& setup(SetupStep step);
    Builder& page_bridge(PageBridgeFactory factory);
    Builder& observe_start(StartObserver observer);

    // Builds the application around `runtime` (the event-loop runtime, already made), in
    // this order: the page bridge with its built-in modules, the menu bar, then the
    // services, initialised in registration order. The error is the description that
    // follows "Quenlo failed to start: ".
    tl::expected<std::unique_ptr<Application>, std::string> build(
        AppContext context, std::unique_ptr<platform::Runtime> runtime);

   private:
    std::vector<std::unique_ptr<Service>> m_services;
    SetupStep m_setup;
    PageBridgeFactory m_bridge_factory;
    StartObserver m_observer;
  };

  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the event loop until the program quits and returns the exit code the loop
  // ended with; or, when the setup step failed, the line "Failed to setup app: ...".
  tl::expected<int, std::string> run(RunEventHandler handler);

  AppHandle handle() { return AppHandle(this); }
  const AppContext& context() const override { return m_context; }
  platform::Runtime& runtime() override { return *m_runtime; }
  // Any thread: the service registered under `name`, or nullptr.
  Service* service(std::string_view name) const;

  // Creates a window with its web view: adds the services' page scripts and the page
  // bridge to the web view, lets every service see the window before it is first shown
  // (the window state is applied then), then shows and focuses it when `config.visible`.
  platform::Result<platform::Window*> create_window(platform::WindowConfig config);

  // The exit work (the services' Exit event), for a thread that finds the loop gone: it
  // runs unless the loop has already delivered its Exit event, and at most once. Only
  // once the loop has ended, or never ran.
  void run_exit_work() override;

  // Any thread. The updater marks a restart before asking the loop to exit.
  void set_restart_on_exit() override { m_restart_on_exit = true; }
  bool restart_on_exit() const { return m_restart_on_exit; }

 private:
  Application(AppContext context, std::unique_ptr<platform::Runtime> runtime,
              std::vector<std::unique_ptr<Service>> services, SetupStep setup);
  void dispatch(platform::AppEvent& event, const RunEventHandler& handler);

  AppContext m_context;
  std::unique_ptr<platform::Runtime> m_runtime;
  std::vector<std::unique_ptr<Service>> m_services;
  SetupStep m_setup;
  PageBridgeHooks m_bridge;
  std::atomic<bool> m_restart_on_exit{false};
  // Set when the services have heard the Exit event.
  std::atomic<bool> m_exit_work_done{false};
  // Set when the setup step failed: the loop is ending and no one hears of it.
  bool m_aborting = false;
  std::string m_fatal;
};

// The application a handle of this program reaches: every handle the program makes comes
// from Application::handle().
inline Application* application_of(AppHandle app) { return static_cast<Application*>(app.host()); }

}  // namespace quenlo::app
