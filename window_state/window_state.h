// Remembered window geometry: the in-memory store of every window's state, the rules that
// apply a saved state to a new window and capture a live one, the window-event handling
// that keeps the store current, and the write of the state file at exit.
//
// Threads:
// - Every function that touches a window (apply, capture, track, the event handling,
//   write_window_state_file) runs on the main thread, which owns the windows.
// - The store may be read and changed from any thread, under its store lock.
// - Lock order: restore_lock before the store lock. Event handlers only try the
//   restore_lock and let it go before they take the store lock, so they never wait for a
//   restore, and a move or resize that a restore causes and that the window system
//   reports at once is not recorded. The GTK backend reports them later, once the window
//   is shown: they then name the place and size the record already holds, and a report
//   of the place the record holds is no move (prev_x / prev_y stay).
//
// Ownership: the store is shared (std::shared_ptr) by the component, its event handling
// and its page commands; windows belong to the platform runtime and are never held
// beyond one call, except by label.
#pragma once

#include <quenlo/build_config.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "platform/runtime.h"
#include "platform/types.h"
#include "platform/window.h"
#include "window_state/state_file.h"

namespace quenlo::window_state {

// The configuration the program registers the component with.
inline constexpr std::string_view kDefaultFileName = ".window-state.json";
// Size, position, maximized, decorated and full screen; visibility is left alone.
inline constexpr WindowStateFlags kDefaultFlags =
    kStateSize | kStatePosition | kStateMaximized | kStateDecorated | kStateFullscreen;
// The folder under the user's data folder that holds the program's files.
inline constexpr std::string_view kAppIdentifier = build::kApplicationId;

// A mutex whose try_lock is also well defined on the thread that holds it (it fails
// there), which std::mutex does not promise: a window system may report a move while
// the restore that caused it still runs on the same thread.
class RestoreLock {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex m_mutex;
  std::atomic<std::thread::id> m_owner{};
};

struct WindowStateStore {
  WindowStateStore(WindowStateMap map, std::string file_name, WindowStateFlags configured)
      : records(std::move(map)), filename(std::move(file_name)), flags(configured) {}

  // Held while a saved state is applied to a window; guards no data.
  RestoreLock restore_lock;
  // The store lock.
  std::mutex lock;
  WindowStateMap records;  // guarded by `lock`
  const std::string filename;
  // Used when a page command gives no flags.
  const WindowStateFlags flags;
};

// Finds the folder that holds the state file.
using DirectoryResolver = std::function<tl::expected<std::filesystem::path, StateFileError>()>;

// The user's data folder for the program ($XDG_DATA_HOME/com.quenlo.desktop).
DirectoryResolver default_directory();

// Start-up, before any window exists: the store built from the file, or empty when the
// folder is unknown or the file is missing, unreadable or malformed. Never fails.
std::shared_ptr<WindowStateStore> load_window_state_file(const DirectoryResolver& directory,
                                                         std::string filename,
                                                         WindowStateFlags flags);

// Applies the stored record of the window's label (decorations, position when the saved
// rectangle touches a monitor, size, maximize, full screen, visibility), or, when there
// is none or it is fresh, stores a record taken from the live window. Holds restore_lock
// and the store lock throughout. The first failing window call ends it with its error.
platform::Status apply_window_state(WindowStateStore& store, platform::Window& window,
                                    WindowStateFlags flags);

// Copies the live window's state into `record`; the one capture of the program, for a
// new record and for a saved one alike. A size with a zero side is never taken. Into a
// record that holds nothing yet (is_fresh) everything is taken as the window reports it.
// Into any other record, a maximized or minimized window's size and position are not
// taken (the record keeps the geometry to come back to), and a hidden window is not
// measured at all but for its frame and visibility: the window system forgets whether a
// hidden window is maximized, so the record keeps the state the window was hidden in
// (the close request captures it, window events keep it current). The first failing
// query ends it; fields set before it keep their new values.
platform::Status capture_window_state(platform::Window& window, WindowStateRecord& record,
                                      WindowStateFlags flags);

// Captures every live window that has a record and writes the whole map to the file
// (records of labels without a window are written back unchanged). Creates the folder if
// needed; the file is replaced atomically. Holds the store lock throughout.
platform::Status write_window_state_file(WindowStateStore& store, platform::Runtime& runtime,
                                         const DirectoryResolver& directory,
                                         WindowStateFlags flags);

// Whether a corner of the rectangle lies on the monitor (left <= x < right, top <= y <
// bottom). Edges are computed as 32-bit signed sums that wrap around, as the saved
// state's arithmetic always has.
bool rect_touches_monitor(const platform::Monitor& monitor, int32_t x, int32_t y, uint32_t width,
                          uint32_t height);

// The monitor among `monitors` that `wanted` describes: the one with its connector name;
// without a name (or when no monitor has it), the one monitor with its manufacturer and
// model, or of those the one at its place (position, size, scale); without either, the
// one monitor at its place. Nothing when none or several fit.
std::optional<size_t> find_monitor(const std::vector<platform::Monitor>& monitors,
                                   const MonitorRecord& wanted);

// Runs a job on the main thread: at once when called there, otherwise posted. False when
// the main loop is gone.
using MainThreadRunner = std::function<bool(std::function<void()>)>;

// The component as the application sees it: it loads the store, tracks every new window,
// keeps records current from window events and writes the file on the exit event.
// Construct and use on the main thread; store() and the runtime pointer may be read from
// any thread once attach() has run.
class WindowStateComponent {
 public:
  struct Options {
    std::string filename = std::string(kDefaultFileName);
    WindowStateFlags flags = kDefaultFlags;
    DirectoryResolver directory = default_directory();
  };

  explicit WindowStateComponent(Options options);

  // Start-up: loads the file and remembers the runtime and the way to the main thread.
  void attach(platform::Runtime& runtime, MainThreadRunner run_on_main);

  // A window was just created: apply its saved state (errors ignored), make sure it has a
  // record, and follow its events from now on.
  void track_window_state(platform::Window& window);
  // Every application event: window events of tracked windows, and the exit event.
  void on_event(platform::AppEvent& event);

  // Nothing until attach() has run.
  std::shared_ptr<WindowStateStore> store() const { return m_store.load(); }
  platform::Runtime* runtime() const { return m_runtime.load(); }
  const MainThreadRunner& run_on_main() const { return m_run_on_main; }
  const DirectoryResolver& directory() const { return m_options.directory; }
  const Options& options() const { return m_options; }

 private:
  void on_resized(const std::string& label, platform::PhysicalSize size);
  void on_moved(const std::string& label, platform::PhysicalPosition position);
  void on_close_requested(const std::string& label);

  Options m_options;
  std::atomic<std::shared_ptr<WindowStateStore>> m_store;
  std::atomic<platform::Runtime*> m_runtime{nullptr};
  MainThreadRunner m_run_on_main;
  std::set<std::string, std::less<>> m_tracked;  // main thread only
  // Labels whose record holds in x / y the place of a maximized window (main thread
  // only). A further move of a still maximized window then keeps prev_x / prev_y, the
  // place to come back to.
  std::set<std::string, std::less<>> m_maximized_position;
};

}  // namespace quenlo::window_state
