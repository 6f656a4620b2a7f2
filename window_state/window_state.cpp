#include "window_state/window_state.h"

#include <map>
#include <system_error>
#include <utility>

#include "support/atomic_file.h"

namespace quenlo::window_state {

using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::Status;

// Propagates the error of a window call.
#define QUENLO_TRY_STATUS(expr)           \
  do {                                    \
    if (auto _s = (expr); !_s) return _s; \
  } while (0)
// `var` names a variable; it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QUENLO_TRY_ASSIGN(var, expr)                              \
  auto var##_result = (expr);                                     \
  if (!var##_result) return tl::unexpected(var##_result.error()); \
  auto var = *var##_result
// NOLINTEND(bugprone-macro-parentheses)

void RestoreLock::lock() {
  m_mutex.lock();
  m_owner.store(std::this_thread::get_id());
}

void RestoreLock::unlock() {
  m_owner.store(std::thread::id{});
  m_mutex.unlock();
}

bool RestoreLock::try_lock() {
  if (m_owner.load() == std::this_thread::get_id()) return false;
  if (!m_mutex.try_lock()) return false;
  m_owner.store(std::this_thread::get_id());
  return true;
}

DirectoryResolver default_directory() {
  return [] { return app_data_directory(kAppIdentifier); };
}

std::shared_ptr<WindowStateStore> load_window_state_file(const DirectoryResolver& directory,
                                                         std::string filename,
                                                         WindowStateFlags flags) {
  WindowStateMap map;
  if (directory) {
    if (auto dir = directory()) {
      if (auto parsed = read_window_state_file(*dir / filename)) map = std::move(*parsed);
    }
  }
  return std::make_shared<WindowStateStore>(std::move(map), std::move(filename), flags);
}

bool rect_touches_monitor(const platform::Monitor& monitor, int32_t x, int32_t y, uint32_t width,
                          uint32_t height) {
  // Sums wrap as 32-bit two's complement: add as unsigned (defined to wrap), then read the
  // bits back as signed (defined since C++20).
  auto add = [](int32_t a, uint32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + b);
  };
  const int32_t left = monitor.position.x;
  const int32_t top = monitor.position.y;
  const int32_t right = add(left, monitor.size.width);
  const int32_t bottom = add(top, monitor.size.height);
  auto inside = [&](int32_t cx, int32_t cy) {
    return left <= cx && cx < right && top <= cy && cy < bottom;
  };
  const int32_t x2 = add(x, width);
  const int32_t y2 = add(y, height);
  return inside(x, y) || inside(x2, y) || inside(x, y2) || inside(x2, y2);
}

std::optional<size_t> find_monitor(const std::vector<platform::Monitor>& monitors,
                                   const MonitorRecord& wanted) {
  // The one monitor that `fits`; nothing when none or several do.
  auto only = [&](auto&& fits) -> std::optional<size_t> {
    std::optional<size_t> found;
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (!fits(monitors[i])) continue;
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  };
  // 1. A connector names one monitor.
  if (!wanted.name.empty()) {
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].name == wanted.name) return i;
    }
  }
  auto same_place = [&](const platform::Monitor& m) {
    return m.position.x == wanted.x && m.position.y == wanted.y && m.size.width == wanted.width &&
           m.size.height == wanted.height && m.scale_factor == wanted.scale;
  };
  // 2. Without one, what the monitor says it is; two of the same model apart by their
  // place in the desktop.
  if (!wanted.manufacturer.empty() || !wanted.model.empty()) {
    auto same_kind = [&](const platform::Monitor& m) {
      return m.manufacturer == wanted.manufacturer && m.model == wanted.model;
    };
    if (auto i = only(same_kind)) return i;
    if (auto i = only([&](const platform::Monitor& m) { return same_kind(m) && same_place(m); })) {
      return i;
    }
  }
  // 3. The place alone.
  return only(same_place);
}

namespace {

// The monitor the window is on, as the record keeps it; nothing when the window system
// does not say. Not knowing it is no failure: the record keeps the one it had.
std::optional<MonitorRecord> monitor_of(platform::Window& window) {
  auto index = window.current_monitor();
  if (!index || !*index) return std::nullopt;
  auto monitors = window.available_monitors();
  if (!monitors || **index >= monitors->size()) return std::nullopt;
  const platform::Monitor& m = (*monitors)[**index];
  return MonitorRecord{m.name,       m.manufacturer, m.model,       m.position.x,
                       m.position.y, m.size.width,   m.size.height, m.scale_factor};
}

}  // namespace

Status capture_window_state(platform::Window& window, WindowStateRecord& record,
                            WindowStateFlags flags) {
  // A record that holds nothing yet (a window met for the first time) takes the window as
  // it reports itself, hidden or not: nothing better is known.
  const bool first = record.is_fresh();
  // Where the window system keeps a window's place to itself (Wayland) there is no place
  // to take: the record keeps the one an earlier run measured on X11, and a record made
  // here says it has none.
  if ((flags & kStatePosition) && !window.has_position()) {
    flags &= ~kStatePosition;
    if (first) record.position_known = false;
  }
  // Otherwise a hidden window is not measured: the window system drops a hidden window's
  // maximized and full-screen state, so it would report the maximized size as its own
  // and no maximize. The record keeps what was taken while the window was shown.
  if (!first && (flags & (kStateSize | kStatePosition | kStateMaximized | kStateFullscreen))) {
    QUENLO_TRY_ASSIGN(shown, window.is_visible());
    if (!shown) flags &= ~(kStateSize | kStatePosition | kStateMaximized | kStateFullscreen);
  }
  bool maximized = false;
  bool minimized = false;
  if (flags & (kStateSize | kStatePosition | kStateMaximized)) {
    QUENLO_TRY_ASSIGN(m, window.is_maximized());
    maximized = m;
  }
  if (!first && (flags & (kStateSize | kStatePosition))) {
    QUENLO_TRY_ASSIGN(m, window.is_minimized());
    minimized = m;
  }
  if (flags & kStateMaximized) record.maximized = maximized;
  // A full-screen window fills its monitor: like a maximized one, its size and place are
  // not the ones to come back to when it leaves full screen.
  bool fullscreen = false;
  if (flags & (kStateSize | kStatePosition | kStateFullscreen)) {
    QUENLO_TRY_ASSIGN(f, window.is_fullscreen());
    fullscreen = f;
  }
  if (flags & kStateFullscreen) record.fullscreen = fullscreen;
  if (flags & kStateDecorated) {
    QUENLO_TRY_ASSIGN(d, window.is_decorated());
    record.decorated = d;
  }
  if (flags & kStateVisible) {
    QUENLO_TRY_ASSIGN(v, window.is_visible());
    record.visible = v;
  }
  // The rule for maximized geometry: a maximized, full-screen or minimized window's size
  // and place are not the ones to come back to, so the record keeps those it holds from
  // before; a first record has none from before and takes them as the best known. The
  // size a restore applies is never zero.
  const bool take_geometry = first || (!maximized && !minimized && !fullscreen);
  if ((flags & kStateSize) && take_geometry) {
    QUENLO_TRY_ASSIGN(size, window.inner_size());
    if (size.width > 0 && size.height > 0) {
      record.width = size.width;
      record.height = size.height;
    }
  }
  if ((flags & kStatePosition) && take_geometry) {
    QUENLO_TRY_ASSIGN(pos, window.outer_position());
    record.x = pos.x;
    record.y = pos.y;
    record.position_known = true;
  }
  // The monitor a full-screen window fills, for it to come back full screen there (any
  // other window is at its place, where the window system lets a program know it). The
  // flag is clear here for a hidden window that was measured before.
  if (flags & kStateFullscreen) {
    record.monitor = record.fullscreen ? monitor_of(window) : std::nullopt;
  }
  return {};
}

namespace {

// Applies a saved, non-fresh record. Runs under both locks.
Status apply_record(platform::Window& window, const WindowStateRecord& r, WindowStateFlags flags) {
  if (flags & kStateDecorated) QUENLO_TRY_STATUS(window.set_decorations(r.decorated));
  // A place is applied where the window system lets a program place its window, and only
  // one the window was once at.
  if ((flags & kStatePosition) && r.position_known && window.has_position()) {
    QUENLO_TRY_ASSIGN(monitors, window.available_monitors());
    // A rectangle that touches two monitors is moved once for each; the moves are the
    // same, so the result is too.
    for (const auto& monitor : monitors) {
      if (!rect_touches_monitor(monitor, r.x, r.y, r.width, r.height)) continue;
      PhysicalPosition to =
          r.maximized ? PhysicalPosition{r.prev_x, r.prev_y} : PhysicalPosition{r.x, r.y};
      QUENLO_TRY_STATUS(window.set_outer_position(to));
    }
  }
  // A size with a zero side would make the window vanish; it keeps its created size.
  if ((flags & kStateSize) && r.width > 0 && r.height > 0) {
    QUENLO_TRY_STATUS(window.set_inner_size(PhysicalSize{r.width, r.height}));
  }
  if ((flags & kStateMaximized) && r.maximized) QUENLO_TRY_STATUS(window.maximize());
  if (flags & kStateFullscreen) {
    // Full screen on the monitor it was on, when that one is still there.
    std::optional<size_t> on;
    if (r.fullscreen && r.monitor) {
      QUENLO_TRY_ASSIGN(monitors, window.available_monitors());
      on = find_monitor(monitors, *r.monitor);
    }
    QUENLO_TRY_STATUS(on ? window.set_fullscreen_on(*on) : window.set_fullscreen(r.fullscreen));
  }
  if ((flags & kStateVisible) && r.visible) {
    QUENLO_TRY_STATUS(window.show());
    QUENLO_TRY_STATUS(window.set_focus());
  }
  return {};
}

}  // namespace

Status apply_window_state(WindowStateStore& store, platform::Window& window,
                          WindowStateFlags flags) {
  std::scoped_lock locks(store.restore_lock, store.lock);
  auto it = store.records.find(window.label());
  if (it != store.records.end() && !it->second.is_fresh()) {
    WindowStateRecord saved = it->second;
    return apply_record(window, saved, flags);
  }
  // No saved state: the record starts from the window as it is.
  WindowStateRecord live;
  QUENLO_TRY_STATUS(capture_window_state(window, live, flags));
  store.records.insert_or_assign(window.label(), live);
  if (flags & kStateVisible) {
    QUENLO_TRY_STATUS(window.show());
    QUENLO_TRY_STATUS(window.set_focus());
  }
  return {};
}

Status write_window_state_file(WindowStateStore& store, platform::Runtime& runtime,
                               const DirectoryResolver& directory, WindowStateFlags flags) {
  if (!directory) return platform::fail("no folder for the window state");
  auto dir = directory();
  if (!dir) return platform::fail(dir.error().message);
  const std::filesystem::path path = *dir / store.filename;

  std::map<std::string, platform::Window*, std::less<>> live;
  for (platform::Window* w : runtime.windows()) {
    if (w != nullptr) live.emplace(w->label(), w);
  }

  std::lock_guard lock(store.lock);
  for (auto& [label, record] : store.records) {
    auto w = live.find(label);
    if (w == live.end()) continue;  // carried over as loaded
    QUENLO_TRY_STATUS(capture_window_state(*w->second, record, flags));
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return platform::fail("create " + dir->string() + ": " + ec.message());
  auto written = support::write_file_atomically(path, serialize_window_state(store.records));
  if (!written) return platform::fail(written.error().message);
  return {};
}

// --- WindowStateComponent --------------------------------------------------------------

WindowStateComponent::WindowStateComponent(Options options) : m_options(std::move(options)) {}

void WindowStateComponent::attach(platform::Runtime& runtime, MainThreadRunner run_on_main) {
  m_store.store(load_window_state_file(m_options.directory, m_options.filename, m_options.flags));
  m_run_on_main = std::move(run_on_main);
  m_runtime.store(&runtime);
}

void WindowStateComponent::track_window_state(platform::Window& window) {
  auto store = m_store.load();
  if (!store) return;
  // The window keeps its created geometry for whatever could not be applied.
  (void)apply_window_state(*store, window, m_options.flags);
  bool saved_maximized = false;
  {
    std::lock_guard lock(store->lock);
    const auto& record = store->records.try_emplace(window.label()).first->second;
    // A record saved maximized holds the maximized window's place in x / y: the exit
    // does not measure a maximized window, and its last move was the maximize.
    saved_maximized = record.maximized && (m_options.flags & kStateMaximized) != 0;
  }
  m_tracked.insert(window.label());
  if (saved_maximized) {
    m_maximized_position.insert(window.label());
  } else {
    m_maximized_position.erase(window.label());
  }
}

void WindowStateComponent::on_event(platform::AppEvent& event) {
  if (event.kind == platform::AppEventKind::Exit) {
    auto store = m_store.load();
    platform::Runtime* runtime = m_runtime.load();
    // A failed write leaves the old file; nothing is reported at exit.
    if (store && runtime)
      (void)write_window_state_file(*store, *runtime, m_options.directory, m_options.flags);
    return;
  }
  if (event.kind != platform::AppEventKind::Window) return;
  const auto& w = event.window;
  if (m_tracked.count(w.label) == 0) return;
  switch (w.kind) {
    case platform::WindowEventKind::Resized:
      on_resized(w.label, w.size);
      break;
    case platform::WindowEventKind::Moved:
      on_moved(w.label, w.position);
      break;
    case platform::WindowEventKind::CloseRequested:
      on_close_requested(w.label);
      break;
    default:
      break;
  }
}

namespace {

// True while a restore holds the lock: the event was caused by it and is not recorded.
bool restore_in_progress(WindowStateStore& store) {
  if (!store.restore_lock.try_lock()) return true;
  store.restore_lock.unlock();
  return false;
}

bool reports_minimized(platform::Window& window) { return window.is_minimized().value_or(false); }

// Reports of a hidden window are not the user's geometry (a failing query counts as shown).
bool reports_hidden(platform::Window& window) { return !window.is_visible().value_or(true); }

// The events of a shown window keep its maximized and full-screen flags current, so that
// the record holds them as they were when the window was hidden, whichever way it was
// hidden: a hidden window is not measured at exit. A failing query changes nothing.
void note_flags(platform::Window& window, WindowStateRecord& record, WindowStateFlags flags) {
  if (flags & kStateMaximized) {
    if (auto m = window.is_maximized()) record.maximized = *m;
  }
  if (flags & kStateFullscreen) {
    if (auto f = window.is_fullscreen()) record.fullscreen = *f;
  }
}

}  // namespace

void WindowStateComponent::on_resized(const std::string& label, PhysicalSize size) {
  if (!(m_options.flags & kStateSize)) return;
  auto store = m_store.load();
  platform::Runtime* runtime = m_runtime.load();
  if (!store || !runtime) return;
  if (restore_in_progress(*store)) return;
  platform::Window* window = runtime->window(label);
  if (window == nullptr) return;
  if (reports_hidden(*window)) return;
  // Only a framed, resizable window is taken as maximized; a failing query counts as no.
  bool maximized = window->is_decorated().value_or(false) &&
                   window->is_resizable().value_or(false) && window->is_maximized().value_or(false);
  if (reports_minimized(*window)) return;
  const bool fullscreen = window->is_fullscreen().value_or(false);
  std::lock_guard lock(store->lock);
  auto it = store->records.find(label);
  if (it == store->records.end()) return;
  note_flags(*window, it->second, m_options.flags);
  // The size of the monitor a full-screen window fills is not the window's own.
  if (maximized || fullscreen) return;
  // A zero side comes from a window being hidden or collapsed, not from a size anyone
  // wants back; keeping the last real size means it can never be written to the file.
  if (size.width == 0 || size.height == 0) return;
  it->second.width = size.width;
  it->second.height = size.height;
}

void WindowStateComponent::on_moved(const std::string& label, PhysicalPosition position) {
  if (!(m_options.flags & kStatePosition)) return;
  auto store = m_store.load();
  platform::Runtime* runtime = m_runtime.load();
  if (!store || !runtime) return;
  if (restore_in_progress(*store)) return;
  platform::Window* window = runtime->window(label);
  if (window == nullptr) return;
  if (reports_hidden(*window)) return;
  if (reports_minimized(*window)) return;
  // The move that maximizing causes leaves the position from before it in prev_x /
  // prev_y, which is where a maximized window is restored to. A move of a window that
  // was maximized already keeps it there: the window system reports the moves a restore
  // causes only once the window is shown, after the restore lock is free, so a window
  // restored maximized reports its maximized place as a move, which must not push the
  // place it came back to out of the record.
  const bool maximized = window->is_maximized().value_or(false);
  const bool was_maximized = m_maximized_position.count(label) != 0;
  const bool fullscreen = window->is_fullscreen().value_or(false);
  std::lock_guard lock(store->lock);
  auto it = store->records.find(label);
  if (it == store->records.end()) return;
  WindowStateRecord& record = it->second;
  note_flags(*window, record, m_options.flags);
  // Going full screen moves the window to its monitor's corner; its place stays the one
  // it leaves full screen to.
  if (fullscreen) return;
  // A report of the place the record already holds is no move. The window system
  // reports a window's place once it is shown, after the restore that put it there has
  // returned and freed its lock; taking that report as a move would push the place
  // from before into prev_x / prev_y at every launch.
  const bool moved = position.x != record.x || position.y != record.y;
  if (moved && !(maximized && was_maximized)) {
    record.prev_x = record.x;
    record.prev_y = record.y;
  }
  record.x = position.x;
  record.y = position.y;
  if (maximized) {
    m_maximized_position.insert(label);
  } else {
    m_maximized_position.erase(label);
  }
}

void WindowStateComponent::on_close_requested(const std::string& label) {
  auto store = m_store.load();
  platform::Runtime* runtime = m_runtime.load();
  if (!store || !runtime) return;
  platform::Window* window = runtime->window(label);
  if (window == nullptr) return;
  std::lock_guard lock(store->lock);
  auto it = store->records.find(label);
  if (it == store->records.end()) return;
  (void)capture_window_state(*window, it->second, m_options.flags);
}

}  // namespace quenlo::window_state
