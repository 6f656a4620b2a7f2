/*
 * Turns the updater's JSON object into one UpdateSettings value, or returns the first problem met
 * as an UpdateFailure. Lookups go through member(), which reports an absent key as a successful
 * null pointer, so each caller decides whether absence means a default or an error. Values are
 * collected in one local object that is returned only after the endpoint schemes have been judged,
 * so a caller never sees half-read settings.
 */
#include "update/settings.h"

#include <string_view>

#include "support/json_text.h"

namespace quenlo::update {
namespace {

tl::unexpected<UpdateFailure> fail(std::string message) {
  return tl::unexpected(UpdateFailure{FailureKind::kSettings, std::move(message)});
}

std::string invalid_type(std::string_view key, const nlohmann::json& v, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: " + json_text::type_name(v) + ", expected " +
         std::string(expected);
}

// The member `key` or its alias; fails when both are written.
tl::expected<const nlohmann::json*, UpdateFailure> member(const nlohmann::json& object,
                                                          std::string_view key,
                                                          std::string_view alias = {}) {
  auto it = object.find(key);
  // Without an alias this is end(), so such a key can never count as a duplicate.
  auto alias_it = alias.empty() ? object.end() : object.find(alias);
  if (it != object.end() && alias_it != object.end()) {
    return fail("duplicate field `" + std::string(key) + "`");
  }
  // The pointer refers into `object`, so it is valid only while the caller's JSON stays alive and
  // unchanged.
  if (it != object.end()) return &*it;
  if (alias_it != object.end()) return &*alias_it;
  return nullptr;
}

tl::expected<bool, UpdateFailure> read_flag(const nlohmann::json& object, std::string_view key,
                                            std::string_view alias) {
  auto m = member(object, key, alias);
  if (!m) return tl::unexpected(m.error());
  // Only an absent flag defaults to false; a written JSON null goes on to the type check and
  // fails.
  if (*m == nullptr) return false;
  // The message uses the camel case key even if the alias was written: `"allow-downgrades": 1` is
  // reported as `allowDowngrades`.
  if (!(*m)->is_boolean()) return fail(invalid_type(key, **m, "a boolean"));
  return (*m)->get<bool>();
}

}  // namespace

tl::expected<UpdateSettings, UpdateFailure> read_update_settings(const nlohmann::json& value) {
  if (!value.is_object())
    return fail(invalid_type("updater", value, "an object of updater settings"));
  UpdateSettings s;

  auto endpoints = member(value, "endpoints");
  if (!endpoints) return tl::unexpected(endpoints.error());
  // Absent endpoints are accepted and leave the list empty, just as `[]` does.
  if (*endpoints != nullptr) {
    if (!(*endpoints)->is_array()) return fail(invalid_type("endpoints", **endpoints, "an array"));
    for (const auto& e : **endpoints) {
      if (!e.is_string()) return fail(invalid_type("endpoints", e, "a URL string"));
      auto parsed = url::parse(e.get<std::string>());
      if (!parsed) return fail("invalid value for `endpoints`: " + parsed.error().message);
      s.endpoints.push_back(std::move(*parsed));
    }
  }

  auto pubkey = member(value, "pubkey");
  if (!pubkey) return tl::unexpected(pubkey.error());
  if (*pubkey == nullptr) return fail("missing field `pubkey`");
  if (!(*pubkey)->is_string()) return fail(invalid_type("pubkey", **pubkey, "a string"));
  s.pubkey = (*pubkey)->get<std::string>();

  // Pairs both spellings with a pointer to the member they fill, so one loop reads every flag and
  // a new one needs only a row.
  struct Flag {
    const char* key;
    const char* alias;
    bool UpdateSettings::*field;
  };
  constexpr Flag kFlags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &UpdateSettings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
       &UpdateSettings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &UpdateSettings::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", "require-signed-version", &UpdateSettings::require_signed_version},
      {"allowDowngrades", "allow-downgrades", &UpdateSettings::allow_downgrades},
  };
  for (const auto& f : kFlags) {
    auto flag = read_flag(value, f.key, f.alias);
    if (!flag) return tl::unexpected(flag.error());
    s.*(f.field) = *flag;
  }

  auto windows = member(value, "windows");
  if (!windows) return tl::unexpected(windows.error());
  // Unlike the other keys, an explicit null here counts as absent and leaves `s.windows` empty.
  if (*windows != nullptr && !(*windows)->is_null()) {
    if (!(*windows)->is_object()) return fail(invalid_type("windows", **windows, "an object"));
    s.windows = **windows;
  }

  // Checked last, once the flag that allows other schemes is known.
  if (!s.dangerous_insecure_transport_protocol) {
    for (const auto& e : s.endpoints) {
      if (e.scheme() != "https") {
        return tl::unexpected(UpdateFailure{
            FailureKind::kInsecureEndpoint,
            "The configured updater endpoint must use a secure protocol like `https`."});
      }
    }
  }
  return s;
}

}  // namespace quenlo::update
