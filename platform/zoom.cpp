#include "platform/zoom.h"

#include <cmath>
#include <iterator>

namespace quenlo::platform {

namespace {

// The steps of the common browsers, so that a user's habit carries over.
constexpr double kSteps[] = {0.25, 0.33, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                             1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0, 5.0};
// Levels this close to a step are that step (a level read back from a file, or rounded
// by the engine).
constexpr double kSame = 0.005;

}  // namespace

double zoom_in(double level) {
  level = valid_zoom(level);
  for (double step : kSteps) {
    if (step > level + kSame) return step;
  }
  return kMaxZoom;
}

double zoom_out(double level) {
  level = valid_zoom(level);
  for (auto it = std::rbegin(kSteps); it != std::rend(kSteps); ++it) {
    if (*it < level - kSame) return *it;
  }
  return kMinZoom;
}

double valid_zoom(double level) {
  if (!std::isfinite(level) || level < kMinZoom || level > kMaxZoom) return 1.0;
  return level;
}

}  // namespace quenlo::platform
