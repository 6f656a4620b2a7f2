// How error texts name a JSON value that is not what was expected: "a string", "an
// unsigned integer", "null". One wording for every reader of JSON the program has (the
// updater settings, the page bridge's messages and command arguments), so that a page or
// a person reading a refusal sees the same names everywhere.
//
// Threads: pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quenlo::json_text {

// The kind of `value`, with its article: "null", "a boolean", "an unsigned integer" (zero
// included), "a negative integer", "a floating-point number", "a string", "an array", "an
// object", "binary data".
std::string type_name(const nlohmann::json& value);

}  // namespace quenlo::json_text
