/*
 * Feeds small JSON bodies and one bytes body through optional_arg and required_arg, and compares
 * the value read or the refusal text. Each call gets a fresh Invocation with one fixed command
 * name, so the expected messages can be written out literally. A table covers integer conversion;
 * single checks cover absence and the kind of body.
 */
#include "bridge/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quenlo::bridge {
namespace {

using nlohmann::json;

Invocation call_with(Body body) {
  Invocation call;
  call.command = "cmd";
  call.body = std::move(body);
  return call;
}

// Integers are read exactly: a reader that let the JSON library convert would turn -1 into
// 4294967295, 4294967296 into 0 and 1.9 into 1, and run the command with a value the page
// never sent.
TEST(Args, IntegersAreReadExactly) {
  struct Case {
    json body;
    std::optional<uint32_t> value;  // nothing: refused with `error`
    const char* error = "";
  };
  const char* kPrefix = "invalid args `n` for command `cmd`: expected an unsigned 32-bit integer, ";
  const Case cases[] = {
      {{{"n", 0}}, 0u},
      {{{"n", 7}}, 7u},
      {{{"n", 4294967295ull}}, 4294967295u},
      {{{"n", int64_t{63}}}, 63u},
      {{{"n", 4294967296ull}}, std::nullopt, "got an unsigned integer"},
      {{{"n", -1}}, std::nullopt, "got a negative integer"},
      {{{"n", 1.9}}, std::nullopt, "got a floating-point number"},
      {{{"n", "1"}}, std::nullopt, "got a string"},
      {{{"n", true}}, std::nullopt, "got a boolean"},
      {{{"n", json::array({1})}}, std::nullopt, "got an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto read = optional_arg<uint32_t>(call_with(c.body), "n");
    if (c.value) {
      ASSERT_TRUE(read) << read.error();
      // The result is nested: the outer expected says the read succeeded, the inner optional holds
      // the number. Comparing with the optional also fails when the argument was taken as absent.
      EXPECT_EQ(*read, c.value);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), kPrefix + std::string(c.error));
    }
  }
  // Signed types keep their sign and their range.
  EXPECT_EQ(*optional_arg<int8_t>(call_with(json{{"n", -128}}), "n"), int8_t{-128});
  // 128 is one past the int8_t maximum of 127. The literal is a plain int, yet the text says
  // unsigned, so the wording follows the value's sign, not its C++ type.
  EXPECT_EQ(optional_arg<int8_t>(call_with(json{{"n", 128}}), "n").error(),
            "invalid args `n` for command `cmd`: expected a signed 8-bit integer, got an "
            "unsigned integer");
}

TEST(Args, AbsentNullMissingAndBytes) {
  EXPECT_EQ(*optional_arg<uint32_t>(call_with(json::object()), "n"), std::nullopt);
  EXPECT_EQ(*optional_arg<uint32_t>(call_with(json{{"n", nullptr}}), "n"), std::nullopt);
  // An array has no members, so the key counts as absent and is not an error.
  EXPECT_EQ(*optional_arg<uint32_t>(call_with(json::array()), "n"), std::nullopt);
  EXPECT_EQ(required_arg<std::string>(call_with(json::object()), "label").error(),
            "command cmd missing required key label");
  // A std::string selects an alternative of Body other than JSON, which is refused before the key
  // is looked up.
  EXPECT_EQ(required_arg<std::string>(call_with(std::string("\x01")), "label").error(),
            "command cmd expected a value for key label but the IPC call used a bytes payload");
  EXPECT_EQ(*required_arg<std::string>(call_with(json{{"label", "main"}}), "label"), "main");
  // Other types fail with the JSON reader's text.
  const auto wrong = required_arg<std::string>(call_with(json{{"label", 5}}), "label");
  ASSERT_FALSE(wrong);
  // Only the prefix is compared, since the rest is the JSON library's own exception text.
  EXPECT_EQ(wrong.error().rfind("invalid args `label` for command `cmd`: ", 0), 0u)
      << wrong.error();
}

}  // namespace
}  // namespace quenlo::bridge
