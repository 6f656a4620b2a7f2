// The window-state file: the record of one window's geometry and flags, the flag set that
// selects parts of it, and the file's reader and writer.
//
// The file is one JSON object mapping window labels to records of ten keys, and two keys
// added later ("position_known", "monitor") that earlier versions skip. The reader is
// strict about the ten (every key required, none twice, values in range, nothing after
// the object), keeps what it can (unknown keys are skipped, the last record of a repeated
// label wins, a later key of an unexpected shape counts as absent) and is bounded (size
// and nesting depth), so a damaged, huge or hostile file is rejected quickly as a whole.
// The writer produces the one pretty layout the program uses for its own files:
// two-space indent, ": " after keys, no final newline.
//
// Threads: pure functions and plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quenlo::window_state {

// The monitor a window was on, as the window system described it: enough to find it
// again among the monitors of a later run, with or without a connector name.
struct MonitorRecord {
  std::string name;  // the connector ("DP-1"); empty when the window system gave none
  std::string manufacturer;
  std::string model;
  int32_t x = 0;  // the monitor's place and size in the desktop, device pixels
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1;

  friend bool operator==(const MonitorRecord&, const MonitorRecord&) = default;
};

// The saved state of one window, in device pixels. The field order is the key order
// of the file.
struct WindowStateRecord {
  uint32_t width = 0;   // inner (content) width
  uint32_t height = 0;  // inner (content) height
  int32_t x = 0;        // outer (frame) left edge, desktop coordinates
  int32_t y = 0;        // outer (frame) top edge
  int32_t prev_x = 0;   // "x" before the most recent move
  int32_t prev_y = 0;   // "y" before the most recent move
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  // Keys added later; a file without them reads as true and none.
  // False while x / y hold no place the window was ever at: the record was made on a
  // window system that keeps a window's place to itself (Wayland), and no later run
  // could measure one.
  bool position_known = true;
  // The monitor a full-screen window fills, when known.
  std::optional<MonitorRecord> monitor{};

  friend bool operator==(const WindowStateRecord&, const WindowStateRecord&) = default;
  // A record with every field at its default value counts as no saved state.
  bool is_fresh() const { return *this == WindowStateRecord{}; }
};

// Which parts of a record are captured and applied.
using WindowStateFlags = uint32_t;
inline constexpr WindowStateFlags kStateSize = 1;
inline constexpr WindowStateFlags kStatePosition = 2;
inline constexpr WindowStateFlags kStateMaximized = 4;
inline constexpr WindowStateFlags kStateVisible = 8;
inline constexpr WindowStateFlags kStateDecorated = 16;
inline constexpr WindowStateFlags kStateFullscreen = 32;
inline constexpr WindowStateFlags kStateAll = 63;

// Labels in a stable order, so the file's bytes depend only on its content.
using WindowStateMap = std::map<std::string, WindowStateRecord, std::less<>>;

// Readers refuse larger files before parsing: one record is about 200 bytes, so this
// leaves room for thousands of windows and for keys of later versions.
inline constexpr size_t kMaxStateFileSize = 1 << 20;
// Deepest nesting accepted, counting the top-level object as 1 and a record as 2; deeper
// levels can only be values of unknown keys.
inline constexpr int kMaxStateDepth = 16;

struct StateFileError {
  std::string message;
};

// Parses the file's text by the reading rules: the top level is an object of records;
// each record has all ten keys, none of them twice, values of the right type and range;
// unknown keys are skipped, however often they come; only white space after the object.
// A label given twice keeps its last record (as a repeated member does for most JSON
// readers); the earlier one must be valid all the same. Any error rejects the whole
// text. Never throws.
[[nodiscard]] tl::expected<WindowStateMap, StateFileError> parse_window_state(
    std::string_view text);

// The file's text for `map`, in the pretty layout ("{}" for an empty map).
std::string serialize_window_state(const WindowStateMap& map);

// Reads and parses the file at `path`; files over kMaxStateFileSize are refused unread,
// and so is anything but a regular file (a FIFO, a device, a symbolic link).
[[nodiscard]] tl::expected<WindowStateMap, StateFileError> read_window_state_file(
    const std::filesystem::path& path);

// The folder of the program's own files: $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME
// is an absolute path, else ~/.local/share/<identifier> (home from $HOME or the user
// database). An error when no home folder can be found.
[[nodiscard]] tl::expected<std::filesystem::path, StateFileError> app_data_directory(
    std::string_view identifier);

}  // namespace quenlo::window_state
