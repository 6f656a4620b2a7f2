#include "support/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quenlo::json_text {
namespace {

using nlohmann::json;

// Every reader names a value by these words; a number that the reader hands over as
// signed although it is not negative is still unsigned.
TEST(JsonText, TypeNames) {
  struct Case {
    json value;
    const char* name;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "a boolean"},
      {json(5u), "an unsigned integer"},
      {json(int64_t{5}), "an unsigned integer"},
      {json(int64_t{0}), "an unsigned integer"},
      {json(std::numeric_limits<uint64_t>::max()), "an unsigned integer"},
      {json(int64_t{-1}), "a negative integer"},
      {json(1.5), "a floating-point number"},
      {json::parse("1e3"), "a floating-point number"},
      {"1", "a string"},
      {json::array(), "an array"},
      {json::object(), "an object"},
      {json::binary({1, 2}), "binary data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(type_name(c.value), c.name);
  }
}

}  // namespace
}  // namespace quenlo::json_text
