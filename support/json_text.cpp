/*
 * Maps the type tag of a parsed JSON value to a fixed English phrase through one switch, looking
 * at the value itself only for signed integers.
 */
#include "support/json_text.h"

namespace quenlo::json_text {

std::string type_name(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "a boolean";
    case Type::number_unsigned:
      return "an unsigned integer";
    case Type::number_integer:
      // The reader hands some non-negative numbers over as signed.
      return value.get<int64_t>() < 0 ? "a negative integer" : "an unsigned integer";
    case Type::number_float:
      return "a floating-point number";
    case Type::string:
      return "a string";
    case Type::array:
      return "an array";
    case Type::object:
      return "an object";
    case Type::binary:
      return "binary data";
    case Type::discarded:
      // Leaves the switch for the shared return below, which also serves a tag that no case lists.
      break;
  }
  return "nothing";
}

}  // namespace quenlo::json_text
