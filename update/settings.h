// The updater's settings: read once, at start-up, from the "updater" member of the
// compiled-in plugin settings.
//
// Threads: a pure function; any thread.
// Ownership: the returned settings are the caller's.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "update/types.h"

namespace quenlo::update {

// Reads the settings object. Keys may be written in lower camel case or in their
// kebab-case alias ("allowDowngrades" or "allow-downgrades"), not both; unknown keys are
// ignored. Fails (kSettings) when "pubkey" is missing, a key has the wrong JSON type, or
// an endpoint is not an absolute URL, and (kInsecureEndpoint) when an endpoint is not
// https while "dangerousInsecureTransportProtocol" is false.
[[nodiscard]] tl::expected<UpdateSettings, UpdateFailure> read_update_settings(
    const nlohmann::json& value);

}  // namespace quenlo::update
