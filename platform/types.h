// Value types shared by every platform interface: errors, pixels, monitors.
// Plain data; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

namespace quenlo::platform {

// A failure reported by the platform; `message` is the system's own text.
struct Error {
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message)});
}

// Device pixels.
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// Device pixels in desktop coordinates.
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// Logical points (device pixels divided by the scale factor).
struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct Monitor {
  // The connector ("DP-1"); empty where the window system does not name it (GTK 3 on
  // Wayland): the other fields then tell monitors apart.
  std::string name;
  PhysicalPosition position;  // top-left corner
  PhysicalSize size;
  double scale_factor = 1.0;
  // What the monitor says it is (its EDID), when the window system passes that on.
  std::string manufacturer{};
  std::string model{};
};

}  // namespace quenlo::platform
