// Reading a command's arguments: members of the JSON body object, by name, with the
// failure texts pages receive as the rejection value.
//
// Threads: pure functions of the invocation's body; any thread.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "bridge/module.h"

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

template <class T>
tl::expected<T, std::string> convert(const nlohmann::json& value, std::string_view command,
                                     std::string_view key) {
  try {
    return value.get<T>();
  } catch (const std::exception& e) {
    return tl::unexpected("invalid args `" + std::string(key) + "` for command `" +
                          std::string(command) + "`: " + e.what());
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
