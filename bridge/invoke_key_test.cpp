#include "bridge/invoke_key.h"

#include <gtest/gtest.h>

#include <set>

#include "support/z85.h"

namespace quenlo::bridge {
namespace {

// A key is 20 Z85 characters holding 16 bytes, and keys do not repeat.
TEST(InvokeKey, IsTwentyZ85CharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto key = make_invoke_key();
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_EQ(key->size(), 20u);
    const auto bytes = z85::decode(*key);
    ASSERT_TRUE(bytes) << *key;
    EXPECT_EQ(bytes->size(), 16u);
    EXPECT_TRUE(seen.insert(*key).second) << "repeated key " << *key;
  }
}

}  // namespace
}  // namespace quenlo::bridge
