#include "app/config.h"

#include <quenlo/build_config.h>

#include <array>
#include <charconv>

#include "app/default_icon_rgba.h"
#include "support/base64.h"

namespace quenlo::app {

namespace {

constexpr char kProductName[] = "Quenlo";
constexpr const char* kIdentifier = build::kApplicationId;
constexpr char kPackageName[] = "quenlo";

// The window icon: the 32 pixel rendering of the master icon
// (app/resources/icons/com.quenlo.desktop.svg), made and embedded at build time.
constexpr uint32_t kIconSide = resources::kDefaultIconSide;
constexpr const auto& kIconPixels = resources::kDefaultIcon;
static_assert(kIconSide == 32 && kIconPixels.size() == 4096);

bool is_host_name(std::string_view host) {
  // Letters, digits, dots and hyphens, starting and ending with a letter or digit.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (host.empty() || !alnum(host.front()) || !alnum(host.back())) {
    return false;
  }
  for (char c : host) {
    if (!alnum(c) && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

bool is_upper_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The public key is the Base64 of a minisign public key file: a comment line ending in
// the key id as 16 upper-case hex digits (bytes reversed), then the Base64 of "Ed" + key id
// + 32-byte Ed25519 key, each line ending in a line feed. minisign has written the comment
// as "untrusted comment: minisign public key: <id>" (56 characters) and, in the version
// Debian ships, without the colon (55); both are the same key file.
tl::expected<void, std::string> check_pubkey(std::string_view pubkey) {
  if (pubkey.size() != 152) {
    return tl::unexpected(std::string("the updater public key must be 152 characters"));
  }
  auto file = base64::decode(pubkey);
  if (!file) {
    return tl::unexpected("the updater public key is not Base64: " + file.error().message);
  }
  const std::string text(file->begin(), file->end());
  // The key line is 56 characters and a line feed; the comment line is what comes before.
  const size_t comment_size = text.size() >= 58 ? text.size() - 58 : 0;
  if ((comment_size != 55 && comment_size != 56) || text[comment_size] != '\n' ||
      text.back() != '\n') {
    return tl::unexpected(std::string("the updater public key is not a minisign public key file"));
  }
  const std::string_view comment = std::string_view(text).substr(0, comment_size);
  auto key = base64::decode(std::string_view(text).substr(comment_size + 1, 56));
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return tl::unexpected(std::string("the updater public key does not hold an Ed25519 key"));
  }
  const std::string_view hex_id = comment.substr(comment_size - 16);
  if (!is_upper_hex(hex_id)) {
    return tl::unexpected(std::string("the updater public key's comment names no key id"));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t byte = (*key)[2 + 7 - i];
    if (hex_id[2 * i] != kHex[byte >> 4] || hex_id[2 * i + 1] != kHex[byte & 0xf]) {
      return tl::unexpected(std::string("the updater public key's comment names another key id"));
    }
  }
  return {};
}

}  // namespace

ContextInputs ContextInputs::from_build() {
  return {build::kServiceHost, build::kServicePort, build::updater_pubkey(), build::version()};
}

std::string service_url(std::string_view host, std::string_view port) {
  std::string result = "https://";
  result += host;
  if (!port.empty()) {
    result += ':';
    result += port;
  }
  result += '/';
  return result;
}

const platform::Icon& default_icon() {
  static const platform::Icon icon{kIconSide, kIconSide, {kIconPixels.begin(), kIconPixels.end()}};
  return icon;
}

tl::expected<AppContext, std::string> build_context(const ContextInputs& inputs) {
  if (!is_host_name(inputs.service_host)) {
    return tl::unexpected("the service host \"" + inputs.service_host + "\" is not a host name");
  }
  std::optional<uint16_t> port;
  if (!inputs.service_port.empty()) {
    unsigned value = 0;
    const char* end = inputs.service_port.data() + inputs.service_port.size();
    auto [ptr, ec] = std::from_chars(inputs.service_port.data(), end, value);
    if (ec != std::errc() || ptr != end || value == 0 || value > 65535) {
      return tl::unexpected("the service port \"" + inputs.service_port +
                            "\" is not a port number");
    }
    port = static_cast<uint16_t>(value);
  }
  if (auto checked = check_pubkey(inputs.updater_pubkey); !checked) {
    return tl::unexpected(checked.error());
  }

  // The application URL is the service's root: the same origin every trust decision
  // compares with.
  auto origin = service::ServiceOrigin::create(inputs.service_host, port);
  if (!origin) {
    return tl::unexpected(origin.error());
  }
  const std::string app_url = origin->root().href();
  auto version = semver::parse(inputs.version);
  if (!version) {
    return tl::unexpected("invalid version " + inputs.version + ": " + version.error().message);
  }

  AppContext context{
      .config = {},
      .package_info = {kProductName, *version, "", "", kPackageName},
      .default_window_icon = default_icon(),
      .app_icon = std::nullopt,
      .assets = {},
      .plugin_scripts = {},
      .service_origin = *origin,
  };
  EmbeddedConfig& config = context.config;
  config.identity = {kProductName, inputs.version, kIdentifier, std::nullopt, std::nullopt};
  config.frontend.app_url = origin->root();
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns"};
  config.plugins.emplace(
      "updater", nlohmann::json{{"endpoints", nlohmann::json::array({app_url + "mac/latest.json"})},
                                {"pubkey", inputs.updater_pubkey}});
  return context;
}

}  // namespace quenlo::app
