/*
 * Checks that build_context() turns a set of build constants into the right context, and that it
 * turns down malformed ones with an error naming the value. The tests start from good_inputs(),
 * change the field under test and read the result back through the context's own fields. Key files
 * that must fail are cut from the good key and encoded again, so that they pass the earlier checks
 * and reach the one meant to stop them. The last test goes through build_context_on_thread(),
 * where the same errors gain the start-up prefix.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/lifecycle.h"
#include "support/base64.h"

namespace quenlo::app {
namespace {

// A well-formed minisign public key file (the development key), as the build passes it.
ContextInputs good_inputs() {
  // Only the updater key stays the build's own. Host, port and version are fixed here so that the
  // expected URLs and versions don't change with the build's settings.
  ContextInputs inputs = ContextInputs::from_build();
  inputs.service_host = "service.example";
  inputs.service_port = "";
  inputs.version = "1.2.0";
  return inputs;
}

TEST(ContextTest, HoldsTheCompiledInValues) {
  auto context = build_context(good_inputs());
  ASSERT_TRUE(context) << context.error();
  const EmbeddedConfig& config = context->config;
  EXPECT_EQ(config.identity.product_name, "Quenlo");
  EXPECT_EQ(config.identity.version, "1.2.0");
  EXPECT_EQ(config.identity.identifier, "com.quenlo.desktop");
  EXPECT_FALSE(config.identity.main_binary_name);
  EXPECT_EQ(config.frontend.app_url.href(), "https://service.example/");
  EXPECT_FALSE(config.frontend.dev_url);
  EXPECT_TRUE(config.app.windows.empty())
      << "the one window is made in code, never from configuration";
  // From here on, several expectations concern fields build_context() doesn't assign; they hold
  // the defaults of the configuration types in place.
  EXPECT_FALSE(config.app.global_page_api);
  EXPECT_FALSE(config.security.csp);
  EXPECT_EQ(config.security.pattern, "brownfield");
  EXPECT_FALSE(config.security.asset_protocol.enabled);
  EXPECT_EQ(config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns"}));

  EXPECT_EQ(context->package_info.name, "Quenlo");
  EXPECT_EQ(context->package_info.package_name, "quenlo");
  EXPECT_EQ(context->package_info.version.to_string(), "1.2.0");
  EXPECT_TRUE(context->package_info.authors.empty());

  EXPECT_EQ(context->default_window_icon.width, 32u);
  EXPECT_EQ(context->default_window_icon.height, 32u);
  // 32 x 32 pixels of 4 bytes each: 4096.
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
  EXPECT_FALSE(context->app_icon);
  EXPECT_TRUE(context->assets.empty());
  EXPECT_TRUE(context->plugin_scripts.empty());
}

TEST(ContextTest, IconIsDrawnNotBlank) {
  // A zero-filled array would pass the size check and show an invisible icon.
  const auto& rgba = default_icon().rgba;
  size_t opaque = 0, transparent = 0;
  // Index 3 is the first pixel's alpha byte, and each step of 4 reaches the next one. Anything
  // below 0xff counts as transparent, half-covered edge pixels included; the two counts add up to
  // 1024.
  for (size_t i = 3; i < rgba.size(); i += 4) (rgba[i] == 0xff ? opaque : transparent)++;
  EXPECT_GT(opaque, 500u);
  EXPECT_GT(transparent, 50u);
}

TEST(ContextTest, PluginSettingsHoldOnlyTheUpdater) {
  ContextInputs inputs = good_inputs();
  inputs.service_port = "8443";
  auto context = build_context(inputs);
  ASSERT_TRUE(context) << context.error();
  // build_context() enters settings for "updater" alone, so other names, the empty one included,
  // must give no value.
  for (const char* module : {"opener", "dialog", "window-state", "window", ""}) {
    SCOPED_TRACE(module);
    EXPECT_FALSE(context->plugin_settings(module));
  }
  auto updater = context->plugin_settings("updater");
  ASSERT_TRUE(updater);
  // The inner braces around the one URL make a JSON array, matching the array build_context()
  // writes.
  const nlohmann::json expected = {{"endpoints", {"https://service.example:8443/mac/latest.json"}},
                                   {"pubkey", inputs.updater_pubkey}};
  EXPECT_EQ(*updater, expected);
  EXPECT_EQ(context->config.frontend.app_url.href(), "https://service.example:8443/");
  EXPECT_EQ(context->service_origin.port(), 8443);
  // An origin has no path, so it lacks the final slash that the application URL above carries.
  EXPECT_EQ(context->service_origin.serialized(), "https://service.example:8443");
}

TEST(ContextTest, VersionRanksBelowEveryLaterRelease) {
  auto context = build_context(good_inputs());
  ASSERT_TRUE(context) << context.error();
  const semver::Version& version = context->package_info.version;
  EXPECT_EQ(version, *semver::parse("1.2.0"));
  // "1.2.1-beta.1" counts as later although it is a pre-release: the three numbers are compared
  // first, and 1.2.1 is above 1.2.0. A pre-release of 1.2.0 itself ranks below it.
  for (const char* later : {"1.2.1", "1.3.0", "2.0.0", "1.2.1-beta.1", "10.0.0"}) {
    SCOPED_TRACE(later);
    EXPECT_LT(version, *semver::parse(later));
  }
  EXPECT_GT(version, *semver::parse("1.2.0-rc.1"));
}

// With a 56-character comment and a 56-character key line the file has 56 + 1 + 56 + 1 = 114
// bytes, which Base64 turns into 152 characters, the length check_pubkey() asks for first.
std::string key_file_base64(const std::string& comment, const std::string& key_line) {
  return base64::encode(comment + "\n" + key_line + "\n");
}

// Key files as minisign writes them, with and without the colon after "public key" in the
// comment (the second is what `minisign -G` writes on Debian): both start the program.
TEST(ContextTest, AcceptsKeyFilesOfBothMinisignCommentLayouts) {
  struct Case {
    const char* name;
    const char* file;
  };
  // Without the colon the file is 113 bytes, which padding still brings to 152 characters, so both
  // layouts pass the length check.
  constexpr Case cases[] = {
      {"comment with a colon", "tools/dev-keys/dev-updater-pubkey.txt"},
      {"comment without a colon", "tools/dev-keys/rotated-updater-pubkey.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading with >> stops at white space, so a line feed at the end of the file stays out of the
    // key and can't upset its length. A file that can't be opened leaves the key empty, and the
    // case fails.
    std::ifstream in(std::string(QUENLO_SOURCE_DIR) + "/" + c.file);
    std::string key;
    in >> key;
    ContextInputs inputs = good_inputs();
    inputs.updater_pubkey = key;
    auto context = build_context(inputs);
    EXPECT_TRUE(context) << context.error();
  }
}

TEST(ContextTest, RejectsMalformedBuildValues) {
  const std::string good_key = good_inputs().updater_pubkey;
  auto decoded = base64::decode(good_key);
  ASSERT_TRUE(decoded);
  const std::string file(decoded->begin(), decoded->end());
  // These offsets fit the layout with the colon: comment at 0 to 55, line feed at 56, key line at
  // 57 to 112. The build's key must therefore be in that layout.
  const std::string comment = file.substr(0, 56);
  const std::string key_line = file.substr(57, 56);
  std::string other_id_comment = comment;
  // The changed digit is still upper-case hex, so the id passes the form check and fails only when
  // compared with the key's bytes.
  other_id_comment[55] = other_id_comment[55] == '0' ? '1' : '0';
  std::string lower_hex_comment = comment;
  // The id is the last 16 characters of the comment, 40 to 55. It must contain a letter, or
  // lowering it changes nothing.
  for (size_t i = 40; i < 56; ++i)
    lower_hex_comment[i] = static_cast<char>(std::tolower(lower_hex_comment[i]));
  // "Ed" replaced by "ED": the same length, but no Ed25519 key.
  auto key = base64::decode(key_line);
  ASSERT_TRUE(key);
  std::string wrong_tag(key->begin(), key->end());
  wrong_tag[1] = 'D';

  struct Case {
    const char* name;
    std::string host, port, pubkey, version;
    const char* error_fragment;
  };
  // Each row spoils one value and leaves the others good, because build_context() stops at the
  // first failure: host, port, key, then version. 65536 is one above the highest port, and in
  // "44a" the number ends before the text does.
  const Case cases[] = {
      {"space in host", "exa mple.com", "", good_key, "1.2.0", "not a host name"},
      {"empty host", "", "", good_key, "1.2.0", "not a host name"},
      {"host starting with a hyphen", "-service", "", good_key, "1.2.0", "not a host name"},
      {"underscore in host", "ser_vice", "", good_key, "1.2.0", "not a host name"},
      {"host with a path", "service/x", "", good_key, "1.2.0", "not a host name"},
      {"port zero", "service", "0", good_key, "1.2.0", "not a port number"},
      {"port too large", "service", "65536", good_key, "1.2.0", "not a port number"},
      {"port with letters", "service", "44a", good_key, "1.2.0", "not a port number"},
      {"short key", "service", "", good_key.substr(1), "1.2.0", "152 characters"},
      {"key outside the alphabet", "service", "", "*" + good_key.substr(1), "1.2.0", "not Base64"},
      {"key of another file", "service", "", base64::encode(std::string(114, 'a')), "1.2.0",
       "not a minisign public key file"},
      {"comment names another key", "service", "", key_file_base64(other_id_comment, key_line),
       "1.2.0", "another key id"},
      {"comment with lower-case id", "service", "", key_file_base64(lower_hex_comment, key_line),
       "1.2.0", "names no key id"},
      {"not an Ed25519 key", "service", "", key_file_base64(comment, base64::encode(wrong_tag)),
       "1.2.0", "Ed25519"},
      {"two-part version", "service", "", good_key, "1.2", "invalid version"},
      {"version with v", "service", "", good_key, "v1.2.0", "invalid version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill ContextInputs by position, so the order must follow its fields.
    auto context = build_context({c.host, c.port, c.pubkey, c.version});
    ASSERT_FALSE(context);
    EXPECT_NE(context.error().find(c.error_fragment), std::string::npos) << context.error();
  }
}

TEST(ContextTest, BuildsOnItsOwnThreadAndReportsFailureAsTheStartupLine) {
  auto built = build_context_on_thread(good_inputs());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->config.frontend.app_url.href(), "https://service.example/");

  ContextInputs broken = good_inputs();
  broken.service_host = "bad host";
  auto failed = build_context_on_thread(broken);
  ASSERT_FALSE(failed);
  // rfind() with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(failed.error().rfind("Quenlo failed to start: ", 0), 0u) << failed.error();
  EXPECT_NE(failed.error().find("not a host name"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace quenlo::app
