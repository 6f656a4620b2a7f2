/*
 * Carries the program from build constants to a window on screen and then answers its run events.
 * The context is built on a helper thread that is joined before the result is read. The setup step
 * later detaches the update thread, chooses the first page and creates the window labelled "main",
 * the label the event and link code uses to reach it. A link given at start-up replaces the start
 * URL; a later one goes through open_link, which holds one pending address until the runtime runs
 * its job.
 */
#include "app/lifecycle.h"

#include <pthread.h>
#include <quenlo/build_config.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "app/page_script.h"
#include "navigation/app_link.h"
#include "platform/user_folders.h"

namespace quenlo::app {

namespace {

// The program's folder inside the user's data and cache folders.
constexpr const char* kAppFolderName = build::kApplicationId;

}  // namespace

void run_update_loop(AppHandle app, const UpdateRoutine& update, const SleepFunction& sleep) {
  for (;;) {
    // A run that throws (memory that cannot be had, say) is a failed run like any other:
    // the thread sleeps and tries again instead of taking the program down.
    bool kept = false;
    try {
      // An empty routine counts as a run that returned false, so the loop goes on sleeping and
      // trying.
      kept = update && update(app);
    } catch (...) {
      kept = false;
    }
    if (kept) {
      return;
    }
    // This call stands outside the try, so `sleep` must be callable and must not throw: an
    // exception would leave the loop and, on the detached thread, end the program.
    sleep(kUpdateInterval);
  }
}

namespace {

// Shared by the waiting thread and its helper. It lives on the waiting thread's stack, and the
// join keeps it valid while the helper writes to it.
struct ContextJob {
  const ContextInputs* inputs;
  std::optional<tl::expected<AppContext, std::string>> result;
};

// No exception may leave a thread's start routine, so each one becomes an error text in the job.
void* build_context_job(void* data) noexcept {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result = build_context(*job->inputs);
  } catch (const std::exception& error) {
    job->result = tl::unexpected(std::string(error.what()));
  } catch (...) {
    job->result = tl::unexpected(std::string("unknown error"));
  }
  return nullptr;
}

}  // namespace

tl::expected<AppContext, std::string> build_context_on_thread(const ContextInputs& inputs) {
  static const std::string kNoThread = "unable to create thread with 8MiB stack";
  ContextJob job{&inputs, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    return tl::unexpected(kNoThread);
  }
  pthread_t thread;
  // The thread is only created once the stack size has been accepted; a failure of either call
  // gives the same error.
  const bool created = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                       pthread_create(&thread, &attr, build_context_job, &job) == 0;
  // A created thread no longer needs its attributes, so they are released here for both outcomes.
  pthread_attr_destroy(&attr);
  if (!created) {
    return tl::unexpected(kNoThread);
  }
  // After the join the helper's writes to `job` are visible here, and no other thread uses it.
  pthread_join(thread, nullptr);
  // Two layers are tested in order: the optional is empty if the job stored nothing, and the
  // expected inside it may hold an error.
  if (!job.result || !*job.result) {
    const std::string reason = job.result ? job.result->error() : "no result";
    return tl::unexpected(
        "Quenlo failed to start: creating the generated application context failed: " + reason);
  }
  return std::move(**job.result);
}

tl::expected<url::Url, std::string> start_url(std::string_view host, std::string_view port) {
  const std::string text = service_url(host, port);
  auto parsed = url::parse(text);
  if (!parsed) {
    return tl::unexpected(parsed.error().message);
  }
  return *parsed;
}

AppFolders app_folders() {
  const platform::UserEnvironment env = platform::UserEnvironment::current();
  // A missing base folder gives an empty string, which callers take as "no folder". Data and cache
  // are resolved separately, so one can be empty without the other.
  auto ours = [&](platform::UserFolder folder) {
    const auto base = platform::user_folder(folder, env);
    return base ? (*base / kAppFolderName).string() : std::string();
  };
  return {ours(platform::UserFolder::Data), ours(platform::UserFolder::Cache)};
}

AppFolders prepare_app_folders() {
  AppFolders folders = app_folders();
  for (const std::string& folder : {folders.data, folders.cache}) {
    if (!folder.empty()) {
      (void)platform::make_private_folder(folder);
    }
  }
  return folders;
}

platform::WindowConfig main_window_config(const AppContext& context, const url::Url& start,
                                          platform::NavigationHandlers handlers,
                                          std::string web_data_directory,
                                          std::string web_cache_directory) {
  platform::WindowConfig config;
  config.label = "main";
  config.title = context.package_info.name;
  config.inner_size = {1440, 900};
  config.min_inner_size = {960, 600};
  config.position = std::nullopt;  // centred
  // Only a starting value: the setup step overwrites it before the window is created.
  config.visible = true;
  config.button_offset = {20, 24};
  config.icon = context.default_window_icon;
  config.webview.label = "main";
  config.webview.url = start.href();
  config.webview.user_scripts = {page_script()};
  config.webview.user_style_sheets = {std::string(kPageStyleSheet)};
  config.webview.data_directory = std::move(web_data_directory);
  config.webview.cache_directory = std::move(web_cache_directory);
  config.webview.handlers = std::move(handlers);
  if (build::kDevelopmentBuild && build::kDevCertPem[0] != '\0') {
    // The development service on loopback proves itself with this certificate; any
    // other certificate is still checked against the system's trust store.
    config.webview.pinned_certificates.push_back(
        {context.service_origin.host(), build::kDevCertPem});
  }
  return config;
}

SetupStep make_setup_step(SetupOptions options) {
  return [options = std::move(options)](AppHandle app) -> platform::Status {
    // 1. The update thread: unnamed, default stack, never joined.
    try {
      // The thread captures copies because it is detached and may outlive this step and its
      // options. It is already running if a later part of the step fails.
      std::thread([app, update = options.update, sleep = options.sleep] {
        run_update_loop(app, update, sleep);
      }).detach();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::fflush(stderr);
      std::_Exit(101);
    }
    // 2. The start URL, or the page the link the program was started with names.
    auto start = start_url(options.service_host, options.service_port);
    // The start URL has to parse even when a link is about to replace it.
    if (!start) {
      return platform::fail(start.error());
    }
    bool hidden = options.start_hidden;
    // A link that names a page overrides start_hidden; a refused one leaves both the start URL and
    // the hidden setting as they were.
    if (!options.link.empty()) {
      auto page =
          navigation::page_for_link(options.link, build::kLinkScheme, app.context().service_origin);
      if (page) {
        start = std::move(*page);
        hidden = false;
      } else {
        navigation::count_refused_link();
      }
    }
    // 3. The window "main" with its handlers.
    platform::NavigationHandlers handlers;
    if (options.navigation_handlers) {
      handlers = options.navigation_handlers(app);
    }
    platform::WindowConfig config =
        main_window_config(app.context(), *start, std::move(handlers), options.web_data_directory,
                           options.web_cache_directory);
    config.visible = !hidden;
    auto window = application_of(app)->create_window(std::move(config));
    if (!window) {
      return tl::unexpected(window.error());
    }
    return {};
  };
}

void handle_run_event(AppHandle app, platform::AppEvent& event) {
  switch (event.kind) {
    case platform::AppEventKind::Reopen:
      // Shown first, then focused; either may fail on a window that is gone.
      app.show_window("main");
      app.focus_window("main");
      break;
    case platform::AppEventKind::Open:
      open_link(app, event.link);
      break;
    case platform::AppEventKind::Window:
      // The window that asked is hidden by its own label, and prevent_default reports the decision
      // back through the caller's event.
      if (event.window.kind == platform::WindowEventKind::CloseRequested) {
        // Closing only hides: the page keeps its state until the program quits.
        event.prevent_default = true;
        app.hide_window(event.window.label);
      }
      break;
    default:
      break;
  }
}

namespace {

// The link waiting for a question's answer; main thread only.
struct WaitingLink {
  // A value here means a job is already queued; the job empties it, so at most one is pending.
  std::optional<std::string> href;
};
WaitingLink& waiting_link() {
  static WaitingLink waiting;
  return waiting;
}

void show_page(AppHandle app, const std::string& href) {
  app.navigate_window("main", href);
  app.show_window("main");
  app.focus_window("main");
}

}  // namespace

void open_link(AppHandle app, std::string_view link) {
  auto page = navigation::page_for_link(link, build::kLinkScheme, app.context().service_origin);
  // A refused link returns before the waiting slot is touched, so an earlier link keeps its place.
  if (!page) {
    navigation::count_refused_link();
    return;
  }
  WaitingLink& waiting = waiting_link();
  // Read before the slot is overwritten. If link A waits and B arrives, B replaces the address and
  // returns, and the job queued for A opens B.
  const bool already_waiting = waiting.href.has_value();
  waiting.href = page->href();
  if (already_waiting) return;  // the job below takes the newest
  app.runtime().after_questions([app] {
    WaitingLink& now = waiting_link();
    if (!now.href) return;
    const std::string href = std::move(*now.href);
    // Moving the string out leaves the optional engaged, so it needs the reset; otherwise the next
    // link would look like one already waiting and would queue no job.
    now.href.reset();
    show_page(app, href);
  });
}

}  // namespace quenlo::app
