#include "platform/zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quenlo::platform {
namespace {

TEST(Zoom, StepsAsBrowsersDoAndStopsAtTheEnds) {
  struct Case {
    double from;
    double in;
    double out;
  };
  const Case cases[] = {
      {1.0, 1.1, 0.9},
      {1.1, 1.25, 1.0},
      {0.9, 1.0, 0.8},
      // Between two steps: the next step each way, not a step past it.
      {1.2, 1.25, 1.1},
      // Nearly a step (rounded by the engine or a file) counts as that step.
      {1.2499, 1.5, 1.1},
      // The ends hold.
      {5.0, 5.0, 4.0},
      {0.25, 0.33, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from));
    EXPECT_DOUBLE_EQ(zoom_in(c.from), c.in);
    EXPECT_DOUBLE_EQ(zoom_out(c.from), c.out);
  }
}

// A zoom file someone wrote by hand, or a broken one, must not leave the page unreadable.
TEST(Zoom, OnlyLevelsWithinTheRangeAreValid) {
  struct Case {
    double level;
    double valid;
  };
  const Case cases[] = {
      {1.5, 1.5},
      {0.25, 0.25},
      {5.0, 5.0},
      {0.0, 1.0},
      {-2.0, 1.0},
      {0.1, 1.0},
      {50.0, 1.0},
      {std::numeric_limits<double>::quiet_NaN(), 1.0},
      {std::numeric_limits<double>::infinity(), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level));
    EXPECT_DOUBLE_EQ(valid_zoom(c.level), c.valid);
  }
  // Stepping from a broken level starts from the page's own size.
  EXPECT_DOUBLE_EQ(zoom_in(std::numeric_limits<double>::quiet_NaN()), 1.1);
}

}  // namespace
}  // namespace quenlo::platform
