// The program's lifecycle: building the context on its own thread, the setup step that
// starts the update thread and creates the main window, the update thread's loop, and
// the run-event handler (a close request hides the window, Reopen brings it back).
//
// Threads: build_context_on_thread() on the main thread (it waits for its helper
// thread). The setup step and handle_run_event() on the main thread, called by the
// Application. run_update_loop() on the update thread.
// Ownership: the setup step copies its options; the update thread holds its own copy of
// the routine, the sleep function and the application handle.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app/application.h"
#include "app/config.h"
#include "platform/webview.h"
#include "support/url.h"

namespace quenlo::app {

// Time between two update checks, as long as `update` returns false.
inline constexpr std::chrono::seconds kUpdateInterval{21600};

// Stack size of the thread that builds the context.
inline constexpr size_t kContextThreadStack = 8u << 20;

// One run of the update routine; true ends the checks for this run of the program.
using UpdateRoutine = std::function<bool(AppHandle app)>;
using SleepFunction = std::function<void(std::chrono::seconds duration)>;

// Runs `update`, and while it returns false sleeps kUpdateInterval and runs it again.
void run_update_loop(AppHandle app, const UpdateRoutine& update, const SleepFunction& sleep);

// Builds the context on a thread with an 8 MiB stack and waits for it. The error is the
// whole line start-up prints ("unable to create thread with 8MiB stack", or "Quenlo
// failed to start: ..." when the context cannot be built).
tl::expected<AppContext, std::string> build_context_on_thread(const ContextInputs& inputs);

// The start URL: "https://" + host [+ ":" + port] + "/", parsed.
tl::expected<url::Url, std::string> start_url(std::string_view host, std::string_view port);

struct SetupOptions {
  std::string service_host;
  std::string service_port;
  UpdateRoutine update;
  SleepFunction sleep;
  // The navigation, new-window and download handlers of the main window's web view.
  std::function<platform::NavigationHandlers(AppHandle app)> navigation_handlers;
  // Where the web view keeps its website data (cookies, local storage) and its cache;
  // empty means the web view's own default.
  std::string web_data_directory;
  std::string web_cache_directory;
  // The window is created hidden (a start at login): its page loads all the same, and
  // the tray, the launcher or a second start shows it.
  bool start_hidden = false;
  // The link the program was started with (navigation/app_link.h), empty for none: the
  // window starts on the page it names instead of the start page, and is shown. A link
  // that is refused is counted and the start page shown.
  std::string link = {};
};

// The setup step: starts the update thread, builds the start URL, creates the window
// "main". Fails with the URL's parse error or the window's creation error.
SetupStep make_setup_step(SetupOptions options);

// The run-event handler. Reopen shows and focuses the window; Open (a link handed over by
// a second start) is judged by open_link.
void handle_run_event(AppHandle app, platform::AppEvent& event);

// Main thread. A link of the program's scheme from the desktop: the window loads the page
// it names, then is shown and focused (with the launcher's token, which the runtime has
// taken already). While a question is on screen the link waits for its answer; a newer
// link replaces a waiting one. A refused link changes nothing and is only counted.
void open_link(AppHandle app, std::string_view link);

// The main window's settings: label "main", title "Quenlo", 1440 x 900 points (at least
// 960 x 600), centred, the page script, the given handlers and website data folder, and
// in development builds the pinned certificate of the service host.
platform::WindowConfig main_window_config(const AppContext& context, const url::Url& start,
                                          platform::NavigationHandlers handlers,
                                          std::string web_data_directory,
                                          std::string web_cache_directory = {});

// The program's own folders: its data (website data, window state) and its web cache,
// "com.quenlo.desktop" in the user's data and cache folders (platform/user_folders.h).
// Empty when the user has no usable home folder.
struct AppFolders {
  std::string data;
  std::string cache;
};
AppFolders app_folders();

// Start-up, before anything reads or writes them: makes both folders private to the
// user (0700, files inside 0600), creating them or repairing the modes an existing one
// has. A folder that cannot be made private is still used; the web view and the window
// state report their own errors.
AppFolders prepare_app_folders();

}  // namespace quenlo::app
