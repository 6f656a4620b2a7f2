// The compiled-in application context: every setting the program runs with, assembled
// once at start-up from constants of the build (host, port, signing key, version) and
// then read-only for the rest of the run.
//
// Threads: build_context() on any thread (start-up runs it on a thread of its own);
// afterwards an AppContext is immutable and may be read from every thread.
// Ownership: the application owns the one AppContext; plugin_settings() returns a
// copy.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/window.h"
#include "service/context.h"
#include "support/semver.h"
#include "support/url.h"

namespace quenlo::app {

// The context's parts live below the subsystems (service/context.h).
using service::AppContext;
using service::AppSettings;
using service::AssetProtocol;
using service::Bundle;
using service::EmbeddedConfig;
using service::FrontEnd;
using service::Identity;
using service::PackageInfo;
using service::Security;

// The constants the context is built from; the defaults are this build's.
struct ContextInputs {
  std::string service_host;
  std::string service_port;  // empty: the default HTTPS port
  std::string updater_pubkey;
  std::string version;
  static ContextInputs from_build();
};

// "https://" + host, then ":" + port when there is one, then "/".
std::string service_url(std::string_view host, std::string_view port);

// Checks the forms of the build constants, parses the application URL and the version,
// and assembles the context. An error names the value that failed.
tl::expected<AppContext, std::string> build_context(
    const ContextInputs& inputs = ContextInputs::from_build());

// The compiled-in window icon: 32 x 32 RGBA.
const platform::Icon& default_icon();

}  // namespace quenlo::app
