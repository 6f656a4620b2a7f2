// The release manifest: the JSON document an update endpoint answers with, read into a
// checked record, and the bounded JSON parse used on endpoint bodies.
//
// Threads: pure functions; any thread.
// Ownership: records own their strings; nothing refers back into the JSON value.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/semver.h"
#include "support/url.h"
#include "update/types.h"

namespace quenlo::update {

struct PlatformEntry {
  url::Url url;
  std::string signature;
};

struct ReleaseManifest {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // With "platforms": the entries by platform key; the top-level package is then unused.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // Without "platforms": the one package for every platform.
  std::optional<PlatformEntry> package;
  // "rollout": the share of installations meant to take the release, in percent (0 to
  // 100); absent (or null) means every installation.
  std::optional<double> rollout;
};

// Reads a manifest. Members not listed are ignored; a JSON null counts as absent.
// Fails with kBadManifest and the exact texts of the manifest format:
//   "the `url` field was not set on the updater response",
//   "the `signature` field was not set on the updater response",
//   "invalid value for `pub_date`: " + the date parser's message,
//   "invalid value for `rollout`: expected a percentage from 0 to 100",
// or a description of the member that does not fit.
[[nodiscard]] tl::expected<ReleaseManifest, UpdateFailure> read_release_manifest(
    const nlohmann::json& value);

// Checks an RFC 3339 date-time ("2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5+02:00");
// the error is the parser's message.
[[nodiscard]] tl::expected<void, std::string> check_rfc3339(std::string_view text);

// Parses JSON text, refusing nesting deeper than `max_depth` arrays and objects before
// any value is built, so a hostile body cannot exhaust the stack of code that walks the
// value later. Invalid UTF-8 in strings is refused too, and so is an object that has a
// key twice ("duplicate field `<key>`"). The error is a message.
inline constexpr size_t kMaxJsonDepth = 128;
[[nodiscard]] tl::expected<nlohmann::json, std::string> parse_json_bounded(
    std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace quenlo::update
