/*
 * Simulates the platform layer in memory, so that code written against windows, web views and a
 * main loop runs in tests without a display. The runtime owns the windows, each window owns its
 * web view, and both report back to the runtime, which checks the calling thread, queues jobs and
 * hands events to one handler. A call from the program is logged or checked for a scripted failure
 * first and changes the simulated state only after that. Events come out at once or as jobs,
 * depending on the delivery mode, and queued jobs need run() or one of the drain calls to be
 * carried out. The job queue is guarded by a mutex, since other threads may post to it, while
 * window state has no lock and belongs to the main thread.
 */
#include "tests/fake_platform.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quenlo::testing {

using platform::AppEvent;
using platform::AppEventKind;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::Result;
using platform::Status;
using platform::WindowEventKind;

// --- FakeSchemeResponder ---------------------------------------------------------------

void FakeSchemeResponder::respond(platform::SchemeResponse response) {
  // The lock lets a handler answer from another thread while a test sits in wait() or reads the
  // result.
  std::lock_guard lock(m_mutex);
  ++m_calls;
  // The first answer wins. A second one is dropped but still raises m_calls, so a test can tell
  // that a request was answered twice.
  if (!m_response) m_response = std::move(response);
  m_cv.notify_all();
}

std::optional<platform::SchemeResponse> FakeSchemeResponder::response() const {
  std::lock_guard lock(m_mutex);
  return m_response;
}

int FakeSchemeResponder::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

// Returns at once if the answer is already there, and false if the timeout passes without one. The
// predicate also covers spurious wakeups.
bool FakeSchemeResponder::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_for(lock, timeout, [&] { return m_response.has_value(); });
}

// --- FakeWebView -----------------------------------------------------------------------

FakeWebView::FakeWebView(FakeRuntime& runtime, platform::WebViewConfig config)
    : m_runtime(runtime), m_config(std::move(config)), m_url(m_config.url) {}

// Callers run this before they touch any state, so a method with a scripted failure leaves no
// trace in the lists and counters. This differs from FakeWindow::record, which logs the call even
// when it fails.
Status FakeWebView::check(const char* method) {
  m_runtime.note_thread_use();
  auto it = m_failures.find(method);
  if (it != m_failures.end()) return platform::fail(it->second);
  return {};
}

Status FakeWebView::load_url(std::string_view url) {
  if (auto s = check("load_url"); !s) return s;
  m_loaded.emplace_back(url);
  m_url = std::string(url);
  return {};
}

Status FakeWebView::evaluate_script(std::string_view script) {
  if (auto s = check("evaluate_script"); !s) return s;
  m_scripts.emplace_back(script);
  return {};
}

Status FakeWebView::reload() {
  if (auto s = check("reload"); !s) return s;
  ++m_reloads;
  return {};
}

Status FakeWebView::go_back() {
  if (auto s = check("go_back"); !s) return s;
  ++m_backs;
  return {};
}

Status FakeWebView::go_forward() {
  if (auto s = check("go_forward"); !s) return s;
  ++m_forwards;
  return {};
}

// Plays the engine's part for a custom scheme. The returned responder may still be unanswered,
// because the handler shares ownership of it and can respond later; use its wait() in that case.
// Null means that no handler is registered for the scheme.
std::shared_ptr<FakeSchemeResponder> FakeWebView::send_scheme_request(
    const std::string& scheme, platform::SchemeRequest request) {
  for (auto& [name, handler] : m_config.uri_schemes) {
    if (name != scheme || !handler) continue;
    // A label the test set itself is kept; only an empty one is filled in with this web view's
    // own.
    if (request.webview_label.empty()) request.webview_label = m_config.label;
    auto responder = std::make_shared<FakeSchemeResponder>();
    handler(request, responder);
    return responder;
  }
  return nullptr;
}

// Delivers to the first entry that has this name and a callback, then stops, which is why the
// message can be moved inside the loop. False means nobody received it.
bool FakeWebView::post_message(const std::string& handler, std::string message) {
  for (auto& entry : m_config.message_handlers) {
    if (entry.name == handler && entry.on_message) {
      entry.on_message(std::move(message));
      return true;
    }
  }
  return false;
}

// The handler decides before m_url changes, so a refused navigation leaves the old address in
// place.
bool FakeWebView::navigate(std::string_view url, bool user_gesture) {
  if (!m_config.handlers.on_navigation) return true;
  bool allowed = m_config.handlers.on_navigation(url, user_gesture);
  if (allowed) m_url = std::string(url);
  return allowed;
}

// --- FakeWindow ------------------------------------------------------------------------

FakeWindow::FakeWindow(FakeRuntime& runtime, platform::WindowConfig config)
    : m_runtime(runtime), m_config(std::move(config)) {
  // Must come before the web view is built, because the web view takes its label from this config
  // and puts it on scheme requests.
  m_config.webview.label = m_config.label;
  m_webview = std::make_unique<FakeWebView>(runtime, m_config.webview);
  // The window opens on the first monitor; its size in device pixels follows that
  // monitor's scale factor, as a real window system would do.
  Monitor monitor = monitor_here();
  double scale = monitor.scale_factor;
  // Config sizes are logical and m_size is in device pixels: 1001 wide at scale 1.5 gives 1501.5,
  // rounded to 1502.
  m_size = {static_cast<uint32_t>(std::lround(m_config.inner_size.width * scale)),
            static_cast<uint32_t>(std::lround(m_config.inner_size.height * scale))};
  if (m_config.position) {
    m_position = *m_config.position;
  } else {
    // Centres the window. The subtraction is done in 64 bits because the sizes are unsigned: a
    // 2000 pixel window on a 1920 pixel monitor gives -80 / 2 = -40, where unsigned arithmetic
    // would wrap to a huge number.
    m_position = {
        monitor.position.x + static_cast<int32_t>((int64_t{monitor.size.width} - m_size.width) / 2),
        monitor.position.y +
            static_cast<int32_t>((int64_t{monitor.size.height} - m_size.height) / 2)};
  }
  m_decorated = m_config.decorations;
  m_resizable = m_config.resizable;
  m_visible = m_config.visible;
  m_focused = m_config.visible;
  // The normal geometry starts out equal to the current one, and is saved again whenever the
  // window leaves its normal state.
  m_normal_size = m_size;
  m_normal_position = m_position;
  // A window created shown reports where it was placed.
  if (m_visible) post_geometry_report();
}

// Logs the call before looking for a scripted failure, so failed attempts show up in actions()
// too. The two strings differ on purpose: `call` may carry arguments, as in "set_fullscreen 1",
// while `method` is the bare key for m_failures.
Status FakeWindow::record(std::string call, const char* method) {
  m_runtime.note_thread_use();
  m_calls.push_back(std::move(call));
  auto it = m_failures.find(method);
  if (it != m_failures.end()) return platform::fail(it->second);
  return {};
}

// Leaves out the queries, so a test can compare the calls that were meant to change something
// without depending on how often the program asked for state.
std::vector<std::string> FakeWindow::actions() const {
  std::vector<std::string> out;
  for (const auto& c : m_calls) {
    if (c.rfind("is_", 0) == 0 || c == "inner_size" || c == "outer_position" ||
        c == "scale_factor" || c == "available_monitors" || c == "current_monitor") {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

Monitor FakeWindow::monitor_here() const {
  const auto& monitors = m_runtime.monitors();
  for (const auto& m : monitors) {
    // 64 bits keep position plus size from overflowing. The ranges are half open: with a 1920 wide
    // monitor at 0 and another at 1920, a window at x = 1920 is on the second one.
    int64_t x = m_position.x;
    int64_t y = m_position.y;
    if (x >= m.position.x && x < int64_t{m.position.x} + m.size.width && y >= m.position.y &&
        y < int64_t{m.position.y} + m.size.height) {
      return m;
    }
  }
  // A window whose corner lies on no monitor counts as being on the first. With an empty list a
  // made-up monitor at scale 1 keeps the geometry code working.
  if (!monitors.empty()) return monitors.front();
  return Monitor{"none", {0, 0}, {1920, 1080}, 1.0};
}

// The common path for moves and resizes after construction, whether they come from the program,
// the user or a state change. It works out what changed, stores it, and then reports according to
// the delivery mode.
void FakeWindow::change_geometry(PhysicalPosition position, PhysicalSize size) {
  // Where the window system keeps a window's place to itself, no move is ever reported.
  bool moved = position != m_position && m_has_position;
  bool resized = size != m_size;
  // Stored before any event goes out, so a handler that asks the window for its size or place gets
  // the new values.
  m_position = position;
  m_size = size;
  if (m_runtime.event_delivery() == FakeRuntime::EventDelivery::Queued) {
    // One job covers both changes, because report_geometry compares the values itself when it
    // runs.
    if (moved || resized) post_geometry_report();
    return;
  }
  if (moved) m_runtime.emit_window_event(WindowEventKind::Moved, label(), {}, m_position);
  if (resized) m_runtime.emit_window_event(WindowEventKind::Resized, label(), m_size, {});
}

// A hidden window posts nothing. Changes made meanwhile are not lost: show() posts a report, which
// then finds the difference from what was last reported.
void FakeWindow::post_geometry_report() {
  if (m_runtime.event_delivery() != FakeRuntime::EventDelivery::Queued || !m_visible) return;
  m_runtime.queue_job([this] { report_geometry(); });
}

// Reads the geometry when the job runs, not when it was posted. If a window moves from 0 to 100
// and then to 200 before the loop gets here, the first job reports 200 and the second finds
// nothing new.
void FakeWindow::report_geometry() {
  if (m_reported_size != m_size) {
    // Marked as reported before the dispatch, so whatever the handler does next is compared with
    // the value it has just been given.
    m_reported_size = m_size;
    AppEvent event;
    event.kind = AppEventKind::Window;
    event.window.kind = WindowEventKind::Resized;
    event.window.label = label();
    event.window.size = m_size;
    m_runtime.dispatch(std::move(event));
  }
  if (m_reported_position != m_position && m_has_position) {
    m_reported_position = m_position;
    AppEvent event;
    event.kind = AppEventKind::Window;
    event.window.kind = WindowEventKind::Moved;
    event.window.label = label();
    event.window.position = m_position;
    m_runtime.dispatch(std::move(event));
  }
}

Status FakeWindow::show() {
  if (auto s = record("show", "show"); !s) return s;
  const bool was_hidden = !m_visible;
  m_visible = true;
  m_minimized = false;
  m_focused = true;
  // Showing a window that is already visible must not post another report or touch the pending
  // maximize.
  if (was_hidden) {
    // Only the flag has to come back. hide() left the size and place alone, so the window still
    // has its maximized geometry.
    if (m_maximize_on_show) m_maximized = true;
    m_maximize_on_show = false;
    post_geometry_report();
  }
  return {};
}

Status FakeWindow::hide() {
  if (auto s = record("hide", "hide"); !s) return s;
  // A second hide() has to stop here: m_maximized is already false by then, and copying it again
  // below would erase the remembered maximize.
  if (!m_visible) return {};
  m_visible = false;
  m_focused = false;
  // An X window manager drops the state of a window that is no longer mapped: the
  // hidden window reports itself not maximized (its size and place stay), and the
  // backend maximizes it again when it is shown.
  m_maximize_on_show = m_maximized;
  m_maximized = false;
  return {};
}

Status FakeWindow::set_focus() {
  if (auto s = record("set_focus", "set_focus"); !s) return s;
  // Focusing a hidden or minimized window succeeds without effect.
  if (m_visible && !m_minimized) m_focused = true;
  return {};
}

Status FakeWindow::maximize() {
  if (auto s = record("maximize", "maximize"); !s) return s;
  // In these states the current geometry may be the monitor's, so saving it as the normal one
  // would lose the size to come back to. For a window hidden while maximized, the pending flag
  // turns into the real one.
  if (m_maximized || m_fullscreen || m_maximize_on_show) {
    m_maximized = true;
    m_maximize_on_show = false;
    return {};
  }
  // Saved before change_geometry overwrites both with the monitor's values; unmaximize() returns
  // to them.
  m_normal_position = m_position;
  m_normal_size = m_size;
  m_maximized = true;
  Monitor monitor = monitor_here();
  // The window manager moves the frame to the monitor's corner, then grows the content.
  change_geometry(monitor.position, monitor.size);
  return {};
}

Status FakeWindow::unmaximize() {
  if (auto s = record("unmaximize", "unmaximize"); !s) return s;
  // Treats the hidden window as still maximized, so that the code below restores its normal
  // geometry instead of returning early.
  if (m_maximize_on_show) m_maximized = true;  // hidden while maximized
  m_maximize_on_show = false;
  if (!m_maximized) return {};
  m_maximized = false;
  // Under full screen the window goes on filling the monitor. Since m_maximized is now false,
  // set_fullscreen(false) will later pick the normal geometry.
  if (!m_fullscreen) change_geometry(m_normal_position, m_normal_size);
  return {};
}

Status FakeWindow::minimize() {
  if (auto s = record("minimize", "minimize"); !s) return s;
  // m_visible stays true, so is_visible() still says yes for a minimized window.
  m_minimized = true;
  m_focused = false;
  return {};
}

Status FakeWindow::set_fullscreen(bool on) {
  if (auto s = record(on ? "set_fullscreen 1" : "set_fullscreen 0", "set_fullscreen"); !s) return s;
  // Asking for the state the window is already in is logged but produces no events and saves
  // nothing.
  if (on == m_fullscreen) return {};
  if (on) {
    // A maximized window has already saved its normal geometry, and its current size is the
    // monitor's, so it must not be saved again.
    if (!m_maximized) {
      m_normal_position = m_position;
      m_normal_size = m_size;
    }
    m_fullscreen = true;
    Monitor monitor = monitor_here();
    change_geometry(monitor.position, monitor.size);
  } else {
    m_fullscreen = false;
    // The window returns to the state it had underneath: maximized fills the monitor it is on,
    // otherwise the saved normal geometry applies.
    if (m_maximized) {
      Monitor monitor = monitor_here();
      change_geometry(monitor.position, monitor.size);
    } else {
      change_geometry(m_normal_position, m_normal_size);
    }
  }
  return {};
}

Status FakeWindow::set_decorations(bool on) {
  if (auto s = record(on ? "set_decorations 1" : "set_decorations 0", "set_decorations"); !s)
    return s;
  m_decorated = on;
  return {};
}

Status FakeWindow::set_inner_size(PhysicalSize size) {
  if (auto s =
          record("set_inner_size " + std::to_string(size.width) + " " + std::to_string(size.height),
                 "set_inner_size");
      !s) {
    return s;
  }
  // The visible size does not change here, so no Resized event goes out.
  if (m_maximized || m_fullscreen) {
    // The size a maximized window comes back to.
    m_normal_size = size;
    return {};
  }
  change_geometry(m_position, size);
  return {};
}

Status FakeWindow::set_outer_position(PhysicalPosition position) {
  if (auto s = record(
          "set_outer_position " + std::to_string(position.x) + " " + std::to_string(position.y),
          "set_outer_position");
      !s) {
    return s;
  }
  // Checked after record(), so a test can still see that the program tried to place the window.
  if (!m_has_position) return platform::fail("no window places on this window system");
  // As with the size, the new place is kept for when the window returns to normal, and nothing
  // moves now.
  if (m_maximized || m_fullscreen) {
    m_normal_position = position;
    return {};
  }
  change_geometry(position, m_size);
  return {};
}

Status FakeWindow::start_dragging() { return record("start_dragging", "start_dragging"); }

// Like the other queries, this goes through record() to get the thread check and scripted
// failures. The error is rewrapped because Status and Result<bool> are different types.
Result<bool> FakeWindow::is_maximized() {
  if (auto s = record("is_maximized", "is_maximized"); !s) return tl::unexpected(s.error());
  return m_maximized;
}

Result<bool> FakeWindow::is_minimized() {
  if (auto s = record("is_minimized", "is_minimized"); !s) return tl::unexpected(s.error());
  return m_minimized;
}

Result<bool> FakeWindow::is_fullscreen() {
  if (auto s = record("is_fullscreen", "is_fullscreen"); !s) return tl::unexpected(s.error());
  return m_fullscreen;
}

Result<bool> FakeWindow::is_decorated() {
  if (auto s = record("is_decorated", "is_decorated"); !s) return tl::unexpected(s.error());
  return m_decorated;
}

Result<bool> FakeWindow::is_visible() {
  if (auto s = record("is_visible", "is_visible"); !s) return tl::unexpected(s.error());
  return m_visible;
}

Result<bool> FakeWindow::is_resizable() {
  if (auto s = record("is_resizable", "is_resizable"); !s) return tl::unexpected(s.error());
  return m_resizable;
}

Result<bool> FakeWindow::is_maximizable() {
  if (auto s = record("is_maximizable", "is_maximizable"); !s) return tl::unexpected(s.error());
  return m_maximizable;
}

Result<PhysicalSize> FakeWindow::inner_size() {
  if (auto s = record("inner_size", "inner_size"); !s) return tl::unexpected(s.error());
  return m_size;
}

Result<PhysicalPosition> FakeWindow::outer_position() {
  if (auto s = record("outer_position", "outer_position"); !s) return tl::unexpected(s.error());
  if (!m_has_position) return platform::fail("no window places on this window system");
  return m_position;
}

Result<std::optional<size_t>> FakeWindow::current_monitor() {
  if (auto s = record("current_monitor", "current_monitor"); !s) return tl::unexpected(s.error());
  // A hidden window is on no monitor, which is a successful but empty answer, not an error.
  if (!m_visible) return std::optional<size_t>();
  const auto& monitors = m_runtime.monitors();
  const Monitor here = monitor_here();
  for (size_t i = 0; i < monitors.size(); ++i) {
    // monitor_here() returns a copy, so its index is found again by position and size. The made-up
    // monitor for an empty list matches nothing and gives an empty answer.
    if (monitors[i].position == here.position && monitors[i].size == here.size) return i;
  }
  return std::optional<size_t>();
}

Status FakeWindow::set_fullscreen_on(size_t monitor) {
  if (auto s = record("set_fullscreen_on " + std::to_string(monitor), "set_fullscreen_on"); !s) {
    return s;
  }
  const auto& monitors = m_runtime.monitors();
  if (monitor >= monitors.size()) return platform::fail("no monitor " + std::to_string(monitor));
  // Moving from one monitor to another while full screen keeps the geometry saved on first
  // entering, so leaving still gives the window's own size.
  if (!m_maximized && !m_fullscreen) {
    m_normal_position = m_position;
    m_normal_size = m_size;
  }
  m_fullscreen = true;
  change_geometry(monitors[monitor].position, monitors[monitor].size);
  return {};
}

Result<double> FakeWindow::scale_factor() {
  if (auto s = record("scale_factor", "scale_factor"); !s) return tl::unexpected(s.error());
  // Follows the window: after a move to a monitor with another scale, the next query gives that
  // monitor's factor.
  return monitor_here().scale_factor;
}

Result<std::vector<Monitor>> FakeWindow::available_monitors() {
  if (auto s = record("available_monitors", "available_monitors"); !s)
    return tl::unexpected(s.error());
  // This failure is set on the runtime and so affects every window, unlike the per-window ones
  // that record() looks up.
  if (!m_runtime.monitor_failure().empty()) return platform::fail(m_runtime.monitor_failure());
  return m_runtime.monitors();
}

// The user_ methods stand for the person at the screen. They skip record(), so actions() lists
// what the program did and not what was done to it.
void FakeWindow::user_resize(PhysicalSize size) {
  if (m_maximized || m_fullscreen) return;
  change_geometry(m_position, size);
}

void FakeWindow::user_move(PhysicalPosition position) {
  if (m_maximized || m_fullscreen) return;
  change_geometry(position, m_size);
}

// Returns whether the window really closed. The event is dispatched directly, even when delivery
// is queued, because the handler's prevent_default is needed right here.
bool FakeWindow::user_close() {
  AppEvent event;
  event.kind = AppEventKind::Window;
  event.window.kind = WindowEventKind::CloseRequested;
  event.window.label = label();
  AppEvent handled = m_runtime.dispatch(std::move(event));
  if (handled.prevent_default) return false;
  // The window is marked, not destroyed, so pointers to it stay valid. Lookups by label skip it
  // from now on.
  m_closed = true;
  m_visible = false;
  m_focused = false;
  m_runtime.window_closed(*this);
  return true;
}

// --- FakeRuntime -----------------------------------------------------------------------

FakeRuntime::FakeRuntime() : m_main_thread(std::this_thread::get_id()) {
  m_monitors.push_back(Monitor{"primary", {0, 0}, {1920, 1080}, 1.0});
}

FakeRuntime::~FakeRuntime() = default;

Result<platform::Window*> FakeRuntime::create_window(platform::WindowConfig config) {
  note_thread_use();
  if (!m_create_failure.empty()) return platform::fail(m_create_failure);
  for (const auto& w : m_windows) {
    // A closed window does not block its label, so a program can open a window again under the
    // same name.
    if (!w->closed() && w->label() == config.label) {
      return platform::fail("a window labelled " + config.label + " already exists");
    }
  }
  // Each window sits behind its own pointer, so the addresses handed out survive growth of the
  // vector.
  m_windows.push_back(std::make_unique<FakeWindow>(*this, std::move(config)));
  return m_windows.back().get();
}

platform::Window* FakeRuntime::window(const std::string& label) { return fake_window(label); }

FakeWindow* FakeRuntime::fake_window(const std::string& label) {
  for (const auto& w : m_windows) {
    if (!w->closed() && w->label() == label) return w.get();
  }
  return nullptr;
}

std::vector<platform::Window*> FakeRuntime::windows() {
  std::vector<platform::Window*> out;
  for (const auto& w : m_windows) {
    if (!w->closed()) out.push_back(w.get());
  }
  return out;
}

// Includes closed windows, so that a test can still read what was called on them.
std::vector<FakeWindow*> FakeRuntime::all_windows() {
  std::vector<FakeWindow*> out;
  for (const auto& w : m_windows) out.push_back(w.get());
  return out;
}

Status FakeRuntime::set_menu(std::vector<platform::Menu> menus, platform::AboutInfo about) {
  note_thread_use();
  m_menus = std::move(menus);
  m_about = std::move(about);
  return {};
}

// Does the startup without entering a loop, for tests that step through jobs with drain(). The
// calling thread becomes the main thread.
void FakeRuntime::start(std::function<void()> on_ready, std::function<void(AppEvent&)> on_event) {
  become_main_thread();
  // Installed before on_ready runs, so events caused by creating windows there reach the handler.
  // Ready itself follows afterwards.
  m_on_event = std::move(on_event);
  if (on_ready) on_ready();
  AppEvent ready;
  ready.kind = AppEventKind::Ready;
  deliver(ready);
}

int FakeRuntime::run(std::function<void()> on_ready, std::function<void(AppEvent&)> on_event) {
  start(std::move(on_ready), std::move(on_event));
  // Looked at between jobs: the job that causes the exit finishes, and jobs still queued behind it
  // are not run.
  while (!m_exited) {
    std::function<void()> job;
    {
      // The lock covers only taking the job. Running it under the lock would deadlock as soon as
      // the job queued another one.
      std::unique_lock lock(m_mutex);
      m_jobs_cv.wait(lock, [&] { return !m_jobs.empty(); });
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    job();
  }
  // From here on post() refuses jobs and returns false.
  m_accepting = false;
  return m_exit_code;
}

void FakeRuntime::set_event_handler(std::function<void(AppEvent&)> on_event) {
  m_on_event = std::move(on_event);
}

void FakeRuntime::become_main_thread() { m_main_thread = std::this_thread::get_id(); }

bool FakeRuntime::on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

// Only counts, so the call goes on as usual and a test can check the total at the end.
void FakeRuntime::note_thread_use() {
  if (!on_main_thread()) ++m_thread_violations;
}

bool FakeRuntime::post(std::function<void()> job) {
  if (!m_accepting) return false;
  // Inline jobs run before post() returns and so overtake those already queued. Calls from other
  // threads are queued in either mode.
  if (m_post_mode == PostMode::Inline && on_main_thread()) {
    job();
    return true;
  }
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_jobs_cv.notify_all();
  return true;
}

std::optional<std::function<void()>> FakeRuntime::take_job() {
  std::lock_guard lock(m_mutex);
  if (m_jobs.empty()) return std::nullopt;
  auto job = std::move(m_jobs.front());
  m_jobs.pop_front();
  return job;
}

// Also runs jobs that are queued while it works, and returns how many ran. A job that keeps
// queueing itself would stop it from ever returning.
int FakeRuntime::drain() {
  int count = 0;
  while (auto job = take_job()) {
    (*job)();
    ++count;
  }
  return count;
}

// Runs jobs at least once, even with a zero timeout. At the deadline `done` gets one last look, so
// a condition that came true just then still counts.
bool FakeRuntime::drain_until(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Short waits: `done` may turn true on another thread without any job being posted.
    std::unique_lock lock(m_mutex);
    m_jobs_cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return !m_jobs.empty(); });
  }
}

void FakeRuntime::request_exit(int code) {
  {
    std::lock_guard lock(m_mutex);
    // Noted before anyone can refuse, so exit_requests() also lists requests that were prevented
    // or came after the exit.
    m_exit_requests.push_back(code);
  }
  auto carry_out = [this, code] {
    if (m_exited) return;
    AppEvent event;
    event.kind = AppEventKind::ExitRequested;
    event.exit_code = code;
    deliver(event);
    // The handler may set prevent_default on ExitRequested to keep the program running;
    // finish_exit() sends the Exit event, where the flag is no longer read.
    if (!event.prevent_default) finish_exit(code);
  };
  if (on_main_thread()) {
    carry_out();
  } else {
    {
      std::lock_guard lock(m_mutex);
      // Goes straight into the queue rather than through post(), so the request does not depend on
      // m_accepting. It also wakes a run() that is waiting for work.
      m_jobs.push_back(std::move(carry_out));
    }
    m_jobs_cv.notify_all();
  }
}

void FakeRuntime::finish_exit(int code) {
  if (m_exited) return;
  m_exit_code = code;
  AppEvent event;
  event.kind = AppEventKind::Exit;
  event.exit_code = code;
  deliver(event);
  // Set after the Exit event has been delivered, so the handler runs before the runtime counts as
  // exited.
  m_exited = true;
}

std::vector<int> FakeRuntime::exit_requests() const {
  std::lock_guard lock(m_mutex);
  return m_exit_requests;
}

// Hands the event back as the handler left it, which is how user_close() learns of
// prevent_default.
AppEvent FakeRuntime::dispatch(AppEvent event) {
  deliver(event);
  return event;
}

void FakeRuntime::deliver(AppEvent& event) {
  if (m_on_event) m_on_event(event);
  // Logged after the handler, so the log shows its changes. Events that the handler itself
  // triggers synchronously are therefore logged before this one.
  m_events.push_back(event);
}

void FakeRuntime::emit_window_event(WindowEventKind kind, const std::string& label,
                                    PhysicalSize size, PhysicalPosition position) {
  AppEvent event;
  event.kind = AppEventKind::Window;
  event.window.kind = kind;
  event.window.label = label;
  event.window.size = size;
  event.window.position = position;
  if (m_event_delivery == EventDelivery::Immediate) {
    deliver(event);
    return;
  }
  // The job holds its own copy, so it reports the size and place from the time of the call, unlike
  // report_geometry. `mutable` is needed because deliver() takes a reference the handler may
  // change.
  queue_job([this, event]() mutable { deliver(event); });
}

// Unlike post(), never runs the job inline and does not look at m_accepting, so simulated window
// system events stay asynchronous.
void FakeRuntime::queue_job(std::function<void()> job) {
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_jobs_cv.notify_all();
}

void FakeRuntime::window_closed(FakeWindow& window) { (void)window; }

std::optional<std::string> FakeRuntime::default_handler_name(std::string_view scheme) {
  auto it = m_default_handlers.find(scheme);
  if (it == m_default_handlers.end()) return std::nullopt;
  return it->second;
}

void FakeRuntime::show_alert(platform::AlertRequest request,
                             std::function<void(platform::AlertResponse)> done) {
  note_thread_use();
  m_alerts.push_back(std::move(request));
  // Without automatic answers the callback waits here until the test calls answer().
  if (!m_auto_answer) {
    m_pending_alerts.push_back(std::move(done));
    return;
  }
  platform::AlertResponse response = platform::AlertResponse::Default;
  // Scripted answers are used up in order, one for each alert; once they run out, alerts get
  // Default.
  if (!m_scripted.empty()) {
    response = m_scripted.front();
    m_scripted.pop_front();
  }
  // The answer comes later, on the main loop, as a real dialog's would.
  if (!post([done = std::move(done), response] {
        if (done) done(response);
      })) {
    if (done) done(platform::AlertResponse::Failed);
  }
}

void FakeRuntime::script_alert_responses(std::vector<platform::AlertResponse> responses) {
  // Replaces any scripted answers left over instead of adding to them.
  m_scripted.assign(responses.begin(), responses.end());
}

// Answers the alert that has waited longest; false means none was waiting.
bool FakeRuntime::answer(platform::AlertResponse response) {
  if (m_pending_alerts.empty()) return false;
  auto done = std::move(m_pending_alerts.front());
  // Removed before the callback runs, because the callback may show another alert and so change
  // the queue.
  m_pending_alerts.pop_front();
  if (done) done(response);
  return true;
}

}  // namespace quenlo::testing
