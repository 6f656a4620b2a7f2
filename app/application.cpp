#include "app/application.h"

#include <utility>

#include "app/menu.h"
#include "bridge/module.h"

namespace quenlo::app {

namespace {

// The page bridge's module for one service: the bridge is made before the services are
// initialised, and a service makes its module while it is initialised. Until then the
// module has no commands; a call is refused like a call of any unknown command.
// Threads: set() runs on the main thread during build(), before the event loop and so
// before any page can call; the bridge then calls has_command and invoke on the main
// thread.
class ServiceModule final : public bridge::Module {
 public:
  explicit ServiceModule(std::string name) : m_name(std::move(name)) {}

  // False when the module carries another name than its service: pages would call it
  // under a name that is not its own.
  bool set(std::shared_ptr<bridge::Module> module) {
    if (module && module->name() != m_name) return false;
    m_module = std::move(module);
    return true;
  }
  std::string_view name() const override { return m_name; }
  bool has_command(std::string_view command) const override {
    return m_module && m_module->has_command(command);
  }
  void invoke(bridge::Invocation invocation) override {
    if (m_module) {
      m_module->invoke(std::move(invocation));
    } else {
      invocation.responder->respond(
          bridge::Response::error("Command " + invocation.command + " not found"));
    }
  }

 private:
  std::string m_name;
  std::shared_ptr<bridge::Module> m_module;
};

}  // namespace

// --- Builder --------------------------------------------------------------------

Application::Builder& Application::Builder::service(std::unique_ptr<Service> service) {
  m_services.push_back(std::move(service));
  return *this;
}

Application::Builder& Application::Builder::setup(SetupStep step) {
  m_setup = std::move(step);
  return *this;
}

Application::Builder& Application::Builder::page_bridge(PageBridgeFactory factory) {
  m_bridge_factory = std::move(factory);
  return *this;
}

Application::Builder& Application::Builder::observe_start(StartObserver observer) {
  m_observer = std::move(observer);
  return *this;
}

tl::expected<std::unique_ptr<Application>, std::string> Application::Builder::build(
    AppContext context, std::unique_ptr<platform::Runtime> runtime) {
  if (!runtime) {
    return tl::unexpected(std::string("no runtime"));
  }
  for (size_t i = 0; i < m_services.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (m_services[i]->name() == m_services[j]->name()) {
        return tl::unexpected("two services are registered as " +
                              std::string(m_services[i]->name()));
      }
    }
  }
  std::unique_ptr<Application> app(new Application(std::move(context), std::move(runtime),
                                                   std::move(m_services), std::move(m_setup)));

  auto step = [this](std::string_view name) {
    if (m_observer) m_observer(name);
  };

  // 1. The page bridge with its built-in modules. The services' commands join it through
  //    one module per service, which carries the service's own module once it exists.
  std::vector<std::shared_ptr<ServiceModule>> service_modules;
  if (m_bridge_factory) {
    std::vector<std::shared_ptr<bridge::Module>> modules;
    for (auto& service : app->m_services) {
      service_modules.push_back(std::make_shared<ServiceModule>(std::string(service->name())));
      modules.push_back(service_modules.back());
    }
    auto bridge = m_bridge_factory(app->handle(), std::move(modules));
    if (!bridge) {
      return tl::unexpected("the page bridge could not be built: " + bridge.error());
    }
    app->m_bridge = std::move(*bridge);
    step("page bridge");
  }

  // 2. The menu bar.
  const auto& package = app->m_context.package_info;
  std::vector<std::string> about_lines;
  for (const auto& service : app->m_services) {
    about_lines.push_back(service->about_line());
  }
  if (auto menu = app->m_runtime->set_menu(build_menu(package.name, package.name),
                                           about_info(app->m_context, about_lines));
      !menu) {
    return tl::unexpected("the menu bar could not be installed: " + menu.error().message);
  }
  step("menu");

  // 3. The services, in registration order.
  for (size_t i = 0; i < app->m_services.size(); ++i) {
    Service& service = *app->m_services[i];
    if (auto ready = service.initialize(app->handle()); !ready) {
      return tl::unexpected("the " + std::string(service.name()) +
                            " service could not start: " + ready.error().message);
    }
    if (i < service_modules.size() && !service_modules[i]->set(service.bridge_module())) {
      return tl::unexpected("the " + std::string(service.name()) +
                            " service offers its page commands under another name");
    }
    step("service " + std::string(service.name()));
  }
  return app;
}

// --- Application ----------------------------------------------------------------

Application::Application(AppContext context, std::unique_ptr<platform::Runtime> runtime,
                         std::vector<std::unique_ptr<Service>> services, SetupStep setup)
    : m_context(std::move(context)),
      m_runtime(std::move(runtime)),
      m_services(std::move(services)),
      m_setup(std::move(setup)) {}

Application::~Application() = default;

Service* Application::service(std::string_view name) const {
  for (const auto& service : m_services) {
    if (service->name() == name) {
      return service.get();
    }
  }
  return nullptr;
}

void Application::dispatch(platform::AppEvent& event, const RunEventHandler& handler) {
  if (m_aborting) {
    return;
  }
  if (event.kind == platform::AppEventKind::Exit && m_exit_work_done.exchange(true)) {
    return;
  }
  for (auto& service : m_services) {
    service->on_event(event);
  }
  if (handler) {
    handler(handle(), event);
  }
}

void Application::run_exit_work() {
  platform::AppEvent exit;
  exit.kind = platform::AppEventKind::Exit;
  dispatch(exit, RunEventHandler());
}

tl::expected<int, std::string> Application::run(RunEventHandler handler) {
  const int code = m_runtime->run(
      [this] {
        if (!m_setup) {
          return;
        }
        if (auto done = m_setup(handle()); !done) {
          // The program stops at once: the loop ends and no service or handler hears of
          // it (there is no state worth saving from a start that never completed).
          m_fatal = "Failed to setup app: " + done.error().message;
          m_aborting = true;
          m_runtime->request_exit(101);
        }
      },
      [this, &handler](platform::AppEvent& event) { dispatch(event, handler); });
  if (m_aborting) {
    return tl::unexpected(m_fatal);
  }
  return code;
}

platform::Result<platform::Window*> Application::create_window(platform::WindowConfig config) {
  for (const auto& service : m_services) {
    service->configure_window(config);
    for (auto& script : service->page_scripts()) {
      config.webview.user_scripts.push_back(std::move(script));
    }
  }
  if (m_bridge.attach) {
    m_bridge.attach(config.webview, config.label);
  }
  const bool show = config.visible;
  // Hidden until every service has seen it, so a restored size and position are in
  // place before the window first appears.
  config.visible = false;
  auto created = m_runtime->create_window(std::move(config));
  if (!created) {
    return created;
  }
  platform::Window* window = *created;
  for (auto& service : m_services) {
    service->on_window_created(*window);
  }
  if (show) {
    (void)window->show();
    (void)window->set_focus();
  }
  return window;
}

}  // namespace quenlo::app
