// A fake of the platform seam for unit tests of every subsystem: a runtime, windows and
// web views that keep their state in memory, record every call, simulate monitors (with
// position, size and scale factor), the maximized / minimized / full-screen / frame
// state, and emit window events (Resized, Moved, CloseRequested) into the runtime's
// event handler the way a window system would; a tray and a launcher count record what
// they show. Like an X window, a hidden window reports itself not maximized and is
// maximized again when shown.
//
// Threads: the test's thread is the "main thread" unless run() or start() says
// otherwise. Window and web-view methods belong on the main thread; a call from another
// thread still works but is counted in FakeRuntime::thread_violations(), so a test can
// prove that code posts its window work to the main thread. post() and request_exit()
// are safe from any thread.
//
// Ownership: the FakeRuntime owns every window it creates (and each window owns its web
// view) for the runtime's whole life; pointers stay valid even after a window closes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "platform/types.h"
#include "platform/webview.h"
#include "platform/window.h"

namespace quenlo::testing {

class FakeRuntime;

// Records the one answer a scheme handler gives.
class FakeSchemeResponder : public platform::SchemeResponder {
 public:
  void respond(platform::SchemeResponse response) override;
  // The first answer, if any arrived.
  std::optional<platform::SchemeResponse> response() const;
  int calls() const;
  // Blocks until an answer arrived or the timeout passed; true when answered.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::optional<platform::SchemeResponse> m_response;
  int m_calls = 0;
};

class FakeWebView : public platform::WebView {
 public:
  FakeWebView(FakeRuntime& runtime, platform::WebViewConfig config);

  const std::string& label() const override { return m_config.label; }
  std::string url() const override { return m_url; }
  platform::Status load_url(std::string_view url) override;
  platform::Status evaluate_script(std::string_view script) override;
  platform::Status reload() override;
  platform::Status go_back() override;
  platform::Status go_forward() override;

  // What the web view was created with (scripts, handlers, schemes).
  const platform::WebViewConfig& config() const { return m_config; }
  // Every URL passed to load_url, and every script evaluated, in order.
  const std::vector<std::string>& loaded_urls() const { return m_loaded; }
  const std::vector<std::string>& scripts() const { return m_scripts; }
  int reloads() const { return m_reloads; }
  int backs() const { return m_backs; }
  int forwards() const { return m_forwards; }
  // Makes the page "be" at `url` without a load (as after a navigation).
  void set_url(std::string url) { m_url = std::move(url); }

  // Sends a request on a registered custom scheme, as a page would; the handler runs on
  // the calling thread. Nothing when the scheme is not registered.
  std::shared_ptr<FakeSchemeResponder> send_scheme_request(const std::string& scheme,
                                                           platform::SchemeRequest request);
  // Posts a string to a registered script message handler; false when there is none.
  bool post_message(const std::string& handler, std::string message);
  // Asks the navigation handler as the web view would; true (allowed) when none is set.
  bool navigate(std::string_view url, bool user_gesture = false);
  // The page's title changes to `title`: the title handler hears it with the page's URL.
  void set_title(std::string_view title) {
    if (m_config.on_title_changed) m_config.on_title_changed(m_url, title);
  }

  // Makes `method` ("load_url", "evaluate_script", ...) fail with `message` until cleared.
  void fail(const std::string& method, std::string message) {
    m_failures[method] = std::move(message);
  }
  void clear_failures() { m_failures.clear(); }

 private:
  platform::Status check(const char* method);

  FakeRuntime& m_runtime;
  platform::WebViewConfig m_config;
  std::string m_url;
  std::vector<std::string> m_loaded;
  std::vector<std::string> m_scripts;
  int m_reloads = 0;
  int m_backs = 0;
  int m_forwards = 0;
  std::map<std::string, std::string> m_failures;
};

// The tray: records every item shown; press() does what a click in the tray does.
class FakeTray : public platform::Tray {
 public:
  void show(const platform::TrayItem& item) override { m_shown.push_back(item); }
  void set_handler(
      std::function<void(platform::TrayCommand, const std::string&)> handler) override {
    m_handler = std::move(handler);
  }
  // Every item shown, in order; the last one is what the tray shows now.
  const std::vector<platform::TrayItem>& shown() const { return m_shown; }
  // The user's click, with the tray's activation token; false when no handler is set.
  bool press(platform::TrayCommand command, const std::string& activation_token = {}) {
    if (!m_handler) return false;
    m_handler(command, activation_token);
    return true;
  }

 private:
  std::vector<platform::TrayItem> m_shown;
  std::function<void(platform::TrayCommand, const std::string&)> m_handler;
};

// The launcher's count: records every count set.
class FakeLauncherCount : public platform::LauncherCount {
 public:
  void set_count(int64_t count) override { m_counts.push_back(count); }
  const std::vector<int64_t>& counts() const { return m_counts; }

 private:
  std::vector<int64_t> m_counts;
};

class FakeWindow : public platform::Window {
 public:
  FakeWindow(FakeRuntime& runtime, platform::WindowConfig config);

  const std::string& label() const override { return m_config.label; }
  platform::WebView& webview() override { return *m_webview; }
  FakeWebView& fake_webview() { return *m_webview; }

  platform::Status show() override;
  platform::Status hide() override;
  platform::Status set_focus() override;
  platform::Status maximize() override;
  platform::Status unmaximize() override;
  platform::Status minimize() override;
  platform::Status set_fullscreen(bool on) override;
  platform::Status set_decorations(bool on) override;
  platform::Status set_inner_size(platform::PhysicalSize size) override;
  platform::Status set_outer_position(platform::PhysicalPosition position) override;
  platform::Status start_dragging() override;

  platform::Result<bool> is_maximized() override;
  platform::Result<bool> is_minimized() override;
  platform::Result<bool> is_fullscreen() override;
  platform::Result<bool> is_decorated() override;
  platform::Result<bool> is_visible() override;
  platform::Result<bool> is_resizable() override;
  platform::Result<bool> is_maximizable() override;
  platform::Result<platform::PhysicalSize> inner_size() override;
  platform::Result<platform::PhysicalPosition> outer_position() override;
  platform::Result<double> scale_factor() override;
  platform::Result<std::vector<platform::Monitor>> available_monitors() override;
  bool has_position() override { return m_has_position; }
  platform::Result<std::optional<size_t>> current_monitor() override;
  platform::Status set_fullscreen_on(size_t monitor) override;

  // Every call of a Window method (queries too), one line each, e.g.
  // "set_outer_position 10 20", "set_inner_size 800 600", "maximize", "is_maximized".
  const std::vector<std::string>& calls() const { return m_calls; }
  // Only the calls that change the window (no queries).
  std::vector<std::string> actions() const;
  void clear_calls() { m_calls.clear(); }
  // Makes `method` fail with `message` until cleared (queries and actions alike).
  void fail(const std::string& method, std::string message) {
    m_failures[method] = std::move(message);
  }
  void clear_failures() { m_failures.clear(); }

  // State as the window system sees it; the setters change it without a call record and
  // without events (use the user_* helpers for what a user does).
  platform::PhysicalSize size() const { return m_size; }
  platform::PhysicalPosition position() const { return m_position; }
  bool maximized() const { return m_maximized; }
  bool minimized() const { return m_minimized; }
  bool fullscreen() const { return m_fullscreen; }
  bool decorated() const { return m_decorated; }
  bool visible() const { return m_visible; }
  bool focused() const { return m_focused; }
  bool resizable() const { return m_resizable; }
  bool closed() const { return m_closed; }
  const platform::WindowConfig& config() const { return m_config; }
  void set_state_size(platform::PhysicalSize size) { m_size = size; }
  void set_state_position(platform::PhysicalPosition position) { m_position = position; }
  void set_resizable(bool on) { m_resizable = on; }
  void set_maximizable(bool on) { m_maximizable = on; }
  // A window system that neither reports a window's place nor places it (Wayland):
  // outer_position and set_outer_position fail and no Moved event comes.
  void set_has_position(bool on) { m_has_position = on; }

  // What a user or the window manager does: change the window and emit its events.
  void user_resize(platform::PhysicalSize size);
  void user_move(platform::PhysicalPosition position);
  // The close button: emits CloseRequested; unless a handler prevents it, the window
  // closes (it disappears from FakeRuntime::window()/windows()). True when it closed.
  bool user_close();

 private:
  friend class FakeRuntime;
  platform::Status record(std::string call, const char* method);
  // Moves and sizes the window to `size` at `position`, emitting Moved / Resized for the
  // parts that change (Immediate) or posting a report (Queued).
  void change_geometry(platform::PhysicalPosition position, platform::PhysicalSize size);
  // Queued delivery: posts a job that runs report_geometry(), when the window is shown.
  void post_geometry_report();
  void report_geometry();
  // The monitor the window's top-left corner is on (the first one when none).
  platform::Monitor monitor_here() const;

  FakeRuntime& m_runtime;
  platform::WindowConfig m_config;
  std::unique_ptr<FakeWebView> m_webview;
  std::vector<std::string> m_calls;
  std::map<std::string, std::string> m_failures;

  platform::PhysicalSize m_size;
  platform::PhysicalPosition m_position;
  // Geometry from before maximize / full screen, put back when leaving them.
  platform::PhysicalSize m_normal_size;
  platform::PhysicalPosition m_normal_position;
  bool m_maximized = false;
  bool m_minimized = false;
  bool m_fullscreen = false;
  bool m_decorated = true;
  bool m_visible = false;
  bool m_focused = false;
  bool m_resizable = true;
  bool m_maximizable = true;
  bool m_has_position = true;
  bool m_closed = false;
  // Hidden while maximized: reports not maximized until shown again.
  bool m_maximize_on_show = false;
  // What the window last reported in Queued delivery.
  std::optional<platform::PhysicalSize> m_reported_size;
  std::optional<platform::PhysicalPosition> m_reported_position;
};

class FakeRuntime : public platform::Runtime {
 public:
  // How window events reach the event handler.
  // - Immediate (the default): inside the call that caused them, one event per change.
  // - Queued: the way the GTK backend reports geometry. A hidden window reports nothing.
  //   Each change of a shown window, and showing a window, posts one job; when it runs
  //   (drain()), the job reports the window's size (Resized) and then its position
  //   (Moved) as they are at that moment, each only when it differs from what the
  //   window reported last. The first report after creation always comes, so showing a
  //   window reports where it was placed, after whatever placed it has returned.
  enum class EventDelivery { Immediate, Queued };
  // How post() runs jobs: queued until drain() (the default), or at once on the calling
  // thread when that thread is the main thread (Inline).
  enum class PostMode { Queued, Inline };

  // One monitor 1920x1080 at (0, 0), scale factor 1, unless set_monitors says otherwise.
  FakeRuntime();
  ~FakeRuntime() override;

  platform::Result<platform::Window*> create_window(platform::WindowConfig config) override;
  platform::Window* window(const std::string& label) override;
  std::vector<platform::Window*> windows() override;
  platform::Status set_menu(std::vector<platform::Menu> menus, platform::AboutInfo about) override;
  // Blocks like a real loop: runs on_ready, delivers Ready, then runs posted jobs (from
  // any thread) until an exit request is carried out, delivers Exit and returns the code.
  int run(std::function<void()> on_ready,
          std::function<void(platform::AppEvent&)> on_event) override;
  bool post(std::function<void()> job) override;
  void request_exit(int code) override;
  bool on_main_thread() const override;
  void show_alert(platform::AlertRequest request,
                  std::function<void(platform::AlertResponse)> done) override;
  std::optional<std::string> default_handler_name(std::string_view scheme) override;
  // The fake tray and launcher count; nullptr after without_tray() (a desktop without a
  // session bus).
  platform::Tray* tray() override { return m_has_tray ? &m_tray : nullptr; }
  platform::LauncherCount* launcher_count() override {
    return m_has_tray ? &m_launcher_count : nullptr;
  }
  void use_activation_token(const std::string& token) override {
    m_activation_tokens.push_back(token);
  }
  // Jobs wait while a question is on screen (ask_question) and run at its answer.
  void after_questions(std::function<void()> job) override {
    if (m_questions == 0) {
      if (job) job();
      return;
    }
    m_after_questions.push_back(std::move(job));
  }
  void ask_question() { ++m_questions; }
  void answer_question() {
    if (m_questions > 0 && --m_questions == 0) {
      auto jobs = std::move(m_after_questions);
      m_after_questions.clear();
      for (auto& job : jobs) {
        if (job) job();
      }
    }
  }

  // --- Test controls -------------------------------------------------------------

  FakeTray& fake_tray() { return m_tray; }
  FakeLauncherCount& fake_launcher_count() { return m_launcher_count; }
  void without_tray() { m_has_tray = false; }
  // Every activation token handed to the runtime, in order.
  const std::vector<std::string>& activation_tokens() const { return m_activation_tokens; }

  // run() without blocking: makes the calling thread the main thread, installs the
  // handler, runs on_ready and delivers Ready. Exit then comes from request_exit().
  void start(std::function<void()> on_ready, std::function<void(platform::AppEvent&)> on_event);
  // Installs the event handler only (no Ready event).
  void set_event_handler(std::function<void(platform::AppEvent&)> on_event);
  // Makes the calling thread the main thread.
  void become_main_thread();
  // Delivers one event to the handler, on the calling thread; returns it as handled.
  platform::AppEvent dispatch(platform::AppEvent event);
  // Runs queued jobs on the calling thread (jobs queued meanwhile too); returns how many.
  int drain();
  // Waits up to `timeout` for `done` to hold, running queued jobs as they arrive.
  bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // After this, post() refuses jobs (the loop is gone).
  void stop_accepting_jobs() { m_accepting = false; }

  void set_event_delivery(EventDelivery mode) { m_event_delivery = mode; }
  EventDelivery event_delivery() const { return m_event_delivery; }
  void set_post_mode(PostMode mode) { m_post_mode = mode; }

  // The default application registered for a scheme (none unless set here).
  void set_default_handler(std::string scheme, std::string name) {
    m_default_handlers[std::move(scheme)] = std::move(name);
  }

  // Monitors in the system's order; windows created later open on the first one.
  void set_monitors(std::vector<platform::Monitor> monitors) { m_monitors = std::move(monitors); }
  const std::vector<platform::Monitor>& monitors() const { return m_monitors; }
  // Makes create_window fail with `message` (empty: succeed again).
  void fail_create_window(std::string message) { m_create_failure = std::move(message); }
  // Makes available_monitors fail on every window.
  void fail_monitors(std::string message) { m_monitor_failure = std::move(message); }
  const std::string& monitor_failure() const { return m_monitor_failure; }

  FakeWindow* fake_window(const std::string& label);
  // Every window ever created, closed ones included, in creation order.
  std::vector<FakeWindow*> all_windows();

  // Every exit request, in order, and whether the loop has delivered Exit.
  std::vector<int> exit_requests() const;
  bool exited() const { return m_exited; }
  int exit_code() const { return m_exit_code; }
  // Every event delivered, in order (kinds and window events in full).
  const std::vector<platform::AppEvent>& events() const { return m_events; }
  // The last menu bar installed.
  const std::vector<platform::Menu>& menus() const { return m_menus; }
  const platform::AboutInfo& about() const { return m_about; }

  // Alerts shown, in order. Each gets the next scripted response (Default when none is
  // left), delivered through post(); with answer_alerts(false) they wait for answer().
  const std::vector<platform::AlertRequest>& alerts() const { return m_alerts; }
  void script_alert_responses(std::vector<platform::AlertResponse> responses);
  void answer_alerts(bool automatically) { m_auto_answer = automatically; }
  // Answers the oldest unanswered alert; false when none waits.
  bool answer(platform::AlertResponse response);
  size_t pending_alerts() const { return m_pending_alerts.size(); }

  // Window or web-view methods called off the main thread so far.
  int thread_violations() const { return m_thread_violations.load(); }
  void note_thread_use();

  // Used by the fakes: delivers a window event now or as a queued job.
  void emit_window_event(platform::WindowEventKind kind, const std::string& label,
                         platform::PhysicalSize size = {},
                         platform::PhysicalPosition position = {});
  // Used by the fakes: queues a job for drain() even when post() refuses jobs.
  void queue_job(std::function<void()> job);
  void window_closed(FakeWindow& window);

 private:
  int m_questions = 0;
  std::vector<std::function<void()>> m_after_questions;
  void deliver(platform::AppEvent& event);
  void finish_exit(int code);
  std::optional<std::function<void()>> take_job();

  std::vector<std::unique_ptr<FakeWindow>> m_windows;
  std::vector<platform::Monitor> m_monitors;
  std::string m_create_failure;
  std::string m_monitor_failure;
  std::function<void(platform::AppEvent&)> m_on_event;
  std::vector<platform::AppEvent> m_events;
  std::vector<platform::Menu> m_menus;
  platform::AboutInfo m_about;
  std::map<std::string, std::string, std::less<>> m_default_handlers;

  mutable std::mutex m_mutex;  // guards m_jobs, m_exit_requests
  std::condition_variable m_jobs_cv;
  std::deque<std::function<void()>> m_jobs;
  std::vector<int> m_exit_requests;
  std::atomic<bool> m_accepting{true};
  std::thread::id m_main_thread;
  EventDelivery m_event_delivery = EventDelivery::Immediate;
  PostMode m_post_mode = PostMode::Queued;

  std::atomic<bool> m_exit_pending{false};
  bool m_exited = false;
  int m_exit_code = 0;

  std::vector<platform::AlertRequest> m_alerts;
  std::deque<platform::AlertResponse> m_scripted;
  std::deque<std::function<void(platform::AlertResponse)>> m_pending_alerts;
  bool m_auto_answer = true;

  std::atomic<int> m_thread_violations{0};

  FakeTray m_tray;
  FakeLauncherCount m_launcher_count;
  bool m_has_tray = true;
  std::vector<std::string> m_activation_tokens;
};

}  // namespace quenlo::testing
