// Reading a command's arguments: members of the JSON body object, by name, with the
// failure texts pages receive as the rejection value. Integer arguments are read exactly:
// a fraction, a negative number for an unsigned argument or a number past the type's range
// is refused ("expected an unsigned 32-bit integer, got a negative integer"), never cut to
// fit; other types fail with the JSON reader's own text.
//
// Threads: pure functions of the invocation's body; any thread.
#pragma once

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "bridge/module.h"
#include "support/json_text.h"

namespace quenlo::bridge {

namespace detail {
// The member `key` of `body`; nullptr when it is absent or null (a body that is not an
// object has no members).
inline const nlohmann::json* member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::string invalid_args(std::string_view command, std::string_view key,
                                std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// An integer argument's value when it holds exactly, in range.
template <class T>
std::optional<T> exact_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  }
  return std::nullopt;
}

// "an unsigned 32-bit integer", "a signed 64-bit integer".
template <class T>
std::string integer_name() {
  const std::string bits =
      std::to_string(std::numeric_limits<T>::digits + (std::numeric_limits<T>::is_signed ? 1 : 0));
  return (std::numeric_limits<T>::is_signed ? "a signed " : "an unsigned ") + bits + "-bit integer";
}

template <class T>
tl::expected<T, std::string> convert(const nlohmann::json& value, std::string_view command,
                                     std::string_view key) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (auto exact = exact_integer<T>(value)) return *exact;
    return tl::unexpected(invalid_args(
        command, key, "expected " + integer_name<T>() + ", got " + json_text::type_name(value)));
  } else {
    try {
      return value.get<T>();
    } catch (const std::exception& e) {
      return tl::unexpected(invalid_args(command, key, e.what()));
    }
  }
}

inline std::string bytes_payload_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}
}  // namespace detail

// An argument that may be absent (or null).
template <class T>
tl::expected<std::optional<T>, std::string> optional_arg(const Invocation& call,
                                                         std::string_view key) {
  const auto* body = std::get_if<nlohmann::json>(&call.body);
  if (!body) return tl::unexpected(detail::bytes_payload_error(call.command, key));
  const nlohmann::json* value = detail::member(*body, key);
  if (!value) return std::optional<T>();
  auto converted = detail::convert<T>(*value, call.command, key);
  if (!converted) return tl::unexpected(std::move(converted.error()));
  return std::optional<T>(std::move(*converted));
}

// An argument the command cannot run without.
template <class T>
tl::expected<T, std::string> required_arg(const Invocation& call, std::string_view key) {
  const auto* body = std::get_if<nlohmann::json>(&call.body);
  if (!body) return tl::unexpected(detail::bytes_payload_error(call.command, key));
  const nlohmann::json* value = detail::member(*body, key);
  if (!value) {
    return tl::unexpected("command " + call.command + " missing required key " + std::string(key));
  }
  return detail::convert<T>(*value, call.command, key);
}

}  // namespace quenlo::bridge
