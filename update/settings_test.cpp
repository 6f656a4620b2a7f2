/*
 * Exercises read_update_settings() on small JSON values written in place, with no files or
 * network. Two tests cover accepted settings, one at the defaults and one with insecure endpoints
 * allowed, and two are tables, for the flag spellings and for the failures. Each table loop traces
 * its row, so a failed check names the case it came from.
 */
#include "update/settings.h"

#include <gtest/gtest.h>

namespace quenlo::update {
namespace {

using nlohmann::json;

// With just endpoints and a key given, every flag must come out false and `windows` must hold no
// value, which pins the defaults for absent keys.
TEST(UpdateSettings, DefaultsAndTheProgramsOwnSettings) {
  auto s = read_update_settings(json::parse(R"({
    "endpoints": ["https://localhost:8443/mac/latest.json"], "pubkey": "a2V5"})"));
  // An ASSERT ends the test here, so the lines below never dereference a failed result; the
  // streamed message shows why reading failed.
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->endpoints.size(), 1u);
  EXPECT_EQ(s->endpoints[0].href(), "https://localhost:8443/mac/latest.json");
  EXPECT_EQ(s->pubkey, "a2V5");
  EXPECT_FALSE(s->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(s->dangerous_accept_invalid_certs);
  EXPECT_FALSE(s->dangerous_accept_invalid_hostnames);
  EXPECT_FALSE(s->require_signed_version);
  EXPECT_FALSE(s->allow_downgrades);
  EXPECT_FALSE(s->windows.has_value());
}

TEST(UpdateSettings, EachFlagByNameAndByAlias) {
  struct Case {
    const char* key;
    bool UpdateSettings::*field;
  };
  // Both spellings of a flag name the same member, so an alias wired to a different field than its
  // key is caught.
  const Case cases[] = {
      {"dangerousInsecureTransportProtocol",
       &UpdateSettings::dangerous_insecure_transport_protocol},
      {"dangerous-insecure-transport-protocol",
       &UpdateSettings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", &UpdateSettings::dangerous_accept_invalid_certs},
      {"dangerous-accept-invalid-certs", &UpdateSettings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", &UpdateSettings::dangerous_accept_invalid_hostnames},
      {"dangerous-accept-invalid-hostnames", &UpdateSettings::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", &UpdateSettings::require_signed_version},
      {"require-signed-version", &UpdateSettings::require_signed_version},
      {"allowDowngrades", &UpdateSettings::allow_downgrades},
      {"allow-downgrades", &UpdateSettings::allow_downgrades},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // json::array() is spelled out because bare braces would not produce an empty array, and the
    // reader rejects any other type for endpoints.
    json v = {{"pubkey", "k"}, {"endpoints", json::array()}, {c.key, true}};
    auto s = read_update_settings(v);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE((*s).*(c.field));
    // Only that flag is set.
    int set = s->dangerous_insecure_transport_protocol + s->dangerous_accept_invalid_certs +
              s->dangerous_accept_invalid_hostnames + s->require_signed_version +
              s->allow_downgrades;
    // The bools add up as 0 or 1. A key that set a second member would give 2, and one that set
    // the wrong member would still give 1 but fail the check on `c.field`.
    EXPECT_EQ(set, 1);
  }
}

TEST(UpdateSettings, Failures) {
  struct Case {
    const char* name;
    const char* json;
    FailureKind kind;
    const char* text;  // nullptr: any message
  };
  // Each row has a single fault in otherwise acceptable settings, so the failure can come only
  // from the rule it names. In the "http endpoint" row the first URL is valid, which shows that
  // the scheme check goes on past the first entry.
  constexpr Case kCases[] = {
      {"pubkey missing", R"({"endpoints": []})", FailureKind::kSettings, "missing field `pubkey`"},
      {"pubkey not a string", R"({"pubkey": 5})", FailureKind::kSettings, nullptr},
      {"endpoints not an array", R"({"pubkey": "k", "endpoints": "https://a/"})",
       FailureKind::kSettings, nullptr},
      {"endpoint not a string", R"({"pubkey": "k", "endpoints": [1]})", FailureKind::kSettings,
       nullptr},
      {"endpoint relative", R"({"pubkey": "k", "endpoints": ["/latest.json"]})",
       FailureKind::kSettings, nullptr},
      {"flag not a boolean", R"({"pubkey": "k", "allowDowngrades": "yes"})", FailureKind::kSettings,
       nullptr},
      {"alias not a boolean", R"({"pubkey": "k", "allow-downgrades": 1})", FailureKind::kSettings,
       nullptr},
      {"name and alias both written",
       R"({"pubkey": "k", "allowDowngrades": true, "allow-downgrades": true})",
       FailureKind::kSettings, nullptr},
      {"windows not an object", R"({"pubkey": "k", "windows": []})", FailureKind::kSettings,
       nullptr},
      {"settings not an object", R"(["https://a/"])", FailureKind::kSettings, nullptr},
      {"http endpoint", R"({"pubkey": "k", "endpoints": ["https://a/x", "http://a/latest.json"]})",
       FailureKind::kInsecureEndpoint,
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"HTTPS is still https after parsing, ftp is not",
       R"({"pubkey": "k", "endpoints": ["ftp://a/x"]})", FailureKind::kInsecureEndpoint,
       "The configured updater endpoint must use a secure protocol like `https`."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // json::parse() throws on malformed text, so a typo in a row surfaces as an exception and
    // cannot pass for a failure of the reader.
    auto s = read_update_settings(json::parse(c.json));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, c.kind);
    // UpdaterService::initialize() passes on this text without the kind, so an empty message would
    // leave a failed start-up unexplained.
    EXPECT_FALSE(s.error().message.empty());
    if (c.text != nullptr) {
      EXPECT_EQ(s.error().message, c.text);
    }
  }
}

TEST(UpdateSettings, InsecureEndpointsWhenAllowedAndIgnoredKeys) {
  auto s = read_update_settings(
      json::parse(R"({"pubkey": "k", "endpoints": ["http://a/x", "HTTPS://b/y"],
      "dangerous-insecure-transport-protocol": true, "windows": {"installMode": "passive"},
      "somethingElse": [1, 2]})"));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->endpoints.size(), 2u);
  // The upper-case scheme comes back in lower case, the form the https comparison in the reader
  // relies on.
  EXPECT_EQ(s->endpoints[1].href(), "https://b/y");
  ASSERT_TRUE(s->windows.has_value());
  // The `windows` object is kept as raw JSON; the reader checks that it is an object but not what
  // its members hold.
  EXPECT_EQ((*s->windows)["installMode"], "passive");
}

}  // namespace
}  // namespace quenlo::update
