// Page zoom: the levels a browser steps through (Control-+ and Control--), from a quarter
// to five times the page's own size, and what a stored level may be.
//
// Threads: pure functions; any thread.
#pragma once

namespace quenlo::platform {

inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 5.0;

// The next level up from `level` (the first step above it; kMaxZoom at the top).
double zoom_in(double level);
// The next level down from `level` (the first step below it; kMinZoom at the bottom).
double zoom_out(double level);
// `level` when it is a number within [kMinZoom, kMaxZoom]; 1 (the page's own size)
// otherwise.
double valid_zoom(double level);

}  // namespace quenlo::platform
