#include "app/application.h"

#include <utility>

#include "app/menu.h"

namespace quenlo::app {

// --- AppHandle ------------------------------------------------------------------

const AppContext& AppHandle::context() const { return m_app->context(); }

platform::Runtime& AppHandle::runtime() const { return m_app->runtime(); }

bool AppHandle::run_on_main(std::function<void()> job) const {
  platform::Runtime& runtime = m_app->runtime();
  if (runtime.on_main_thread()) {
    job();
    return true;
  }
  return runtime.post(std::move(job));
}

void AppHandle::show_window(const std::string& label) const {
  run_on_main([app = m_app, label] {
    if (platform::Window* window = app->runtime().window(label)) {
      (void)window->show();
    }
  });
}

void AppHandle::hide_window(const std::string& label) const {
  run_on_main([app = m_app, label] {
    if (platform::Window* window = app->runtime().window(label)) {
      (void)window->hide();
    }
  });
}

void AppHandle::focus_window(const std::string& label) const {
  run_on_main([app = m_app, label] {
    if (platform::Window* window = app->runtime().window(label)) {
      (void)window->set_focus();
    }
  });
}

void AppHandle::navigate_window(const std::string& label, std::string url) const {
  run_on_main([app = m_app, label, url = std::move(url)] {
    if (platform::Window* window = app->runtime().window(label)) {
      (void)window->webview().load_url(url);
    }
  });
}

void AppHandle::request_exit(int code) const { m_app->runtime().request_exit(code); }

void AppHandle::set_restart_on_exit() const { m_app->set_restart_on_exit(); }
void AppHandle::run_exit_work() const { m_app->run_exit_work(); }

Service* AppHandle::service(std::string_view name) const { return m_app->service(name); }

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
  std::vector<std::shared_ptr<bridge::Module>> modules;
  for (auto& service : app->m_services) {
    if (auto ready = service->initialize(app->handle()); !ready) {
      return tl::unexpected("the " + std::string(service->name()) +
                            " service could not start: " + ready.error().message);
    }
    if (auto module = service->bridge_module()) {
      modules.push_back(std::move(module));
    }
  }
  if (m_bridge_factory) {
    auto bridge = m_bridge_factory(app->handle(), std::move(modules));
    if (!bridge) {
      return tl::unexpected("the page bridge could not be built: " + bridge.error());
    }
    app->m_bridge = std::move(*bridge);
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
