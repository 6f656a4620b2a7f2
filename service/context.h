// The application context: every setting the program runs with, assembled once at
// start-up (app/config.h builds it from the constants of the build) and read-only for the
// rest of the run. It sits below the subsystems so that services can read it without
// seeing the application.
//
// Threads: an AppContext is immutable once built and may be read from every thread.
// Ownership: the application owns the one AppContext; plugin_settings() returns a copy.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window.h"
#include "service/origin.h"
#include "support/semver.h"
#include "support/url.h"

namespace quenlo::service {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
};

struct FrontEnd {
  // Where the application's own pages live: every page on this URL's origin counts as
  // one of the program's own.
  url::Url app_url;
  std::optional<url::Url> dev_url;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::string> runner;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> additional_watch_folders;
};

struct AppSettings {
  // The one window is made in code by the setup step, never from configuration.
  std::vector<std::string> windows;
  std::optional<std::string> tray_icon;
  std::optional<std::string> directory_override;
  bool macos_private_api = false;
  bool global_page_api = false;
  bool linux_gtk_application_id = false;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct Security {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_asset_csp_rewriting = false;
  AssetProtocol asset_protocol;
  std::string pattern = "brownfield";
  std::vector<std::string> capabilities;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
};

// Read by the packaging step only.
struct Bundle {
  std::vector<std::string> icons;
};

struct EmbeddedConfig {
  Identity identity;
  FrontEnd frontend;
  AppSettings app;
  Security security;
  Bundle bundle;
  // Module name -> that module's settings.
  std::map<std::string, nlohmann::json, std::less<>> plugins;
};

struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  EmbeddedConfig config;
  PackageInfo package_info;
  platform::Icon default_window_icon;
  std::optional<platform::Icon> app_icon;
  // Page assets served by the program itself: none, every page comes from the service.
  std::map<std::string, std::string> assets;
  // Page-side scripts of the registered modules: none are injected.
  std::vector<std::string> plugin_scripts;
  // The service's origin: what the navigation policy, the page bridge and the desktop
  // permissions take for the service's.
  ServiceOrigin service_origin;

  // The settings of the module called `module`, or nothing.
  std::optional<nlohmann::json> plugin_settings(std::string_view module) const;
};

}  // namespace quenlo::service
