// The window seam. A Window is owned by the Runtime that created it and lives until
// the process ends (the program never destroys its window).
//
// Threads: every method is called on the main thread only. Other threads post work to
// the main thread through Runtime::post.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/webview.h"

namespace quenlo::platform {

// A window icon: 8-bit RGBA pixels, row by row, width * height * 4 bytes.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  LogicalSize inner_size{1440, 900};
  LogicalSize min_inner_size{960, 600};
  bool resizable = true;
  bool decorations = true;
  std::optional<PhysicalPosition> position;  // centred on the screen when absent
  bool visible = true;                       // shown and focused once created
  // The window buttons drawn over the page, at this offset from the top-left corner (points).
  LogicalSize button_offset{20, 24};
  std::optional<Icon> icon;  // the system's default icon when absent
  WebViewConfig webview;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual WebView& webview() = 0;

  virtual Status show() = 0;       // order front and make key
  virtual Status hide() = 0;       // order out; the page keeps its state
  virtual Status set_focus() = 0;  // make key and activate the application
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status minimize() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_inner_size(PhysicalSize size) = 0;
  virtual Status set_outer_position(PhysicalPosition position) = 0;
  // Starts the window manager's move, driven by the mouse press being handled.
  virtual Status start_dragging() = 0;

  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Result<bool> is_maximizable() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<double> scale_factor() = 0;
  // Every monitor, in the system's order.
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  // False where the window system neither tells a program where its window is nor lets
  // it place one (Wayland): outer_position and set_outer_position then fail, and no Moved
  // event comes.
  virtual bool has_position() { return true; }
  // The index in available_monitors() of the monitor the window is on (the one it shows
  // most on); nothing when the window system does not say, or the window is hidden.
  virtual Result<std::optional<size_t>> current_monitor() { return std::nullopt; }
  // Full screen on the monitor with this index in available_monitors().
  virtual Status set_fullscreen_on(size_t monitor) {
    (void)monitor;
    return set_fullscreen(true);
  }
};

}  // namespace quenlo::platform
