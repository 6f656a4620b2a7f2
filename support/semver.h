// Semantic Versioning 2.0.0 versions (https://semver.org/): parsing, the canonical text
// form, and the ranking the updater uses to decide whether a release is newer.
//
// The ranking is SemVer precedence with build metadata as a final tie-break, so two
// versions that differ only in build metadata are still ordered (1.2.0+2 above 1.2.0+1)
// and compare equal only when every part, build metadata included, is the same.
//
// Threads: pure functions and values; any thread.
// Ownership: a Version owns its identifier strings.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quenlo::semver {

struct ParseError {
  std::string message;
};

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // Dot-separated identifiers after "-" and after "+", as written.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The canonical text: major.minor.patch, then "-" pre-release, then "+" build.
  std::string to_string() const;
};

// Parses "major.minor.patch[-pre][+build]" strictly: no leading "v", no leading zeros
// in numeric parts, no empty identifiers, no surrounding spaces.
tl::expected<Version, ParseError> parse(std::string_view text);

// Precedence with the build-metadata tie-break (see the file comment). `equal` in this
// order means equal in every part.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare(a, b);
}

}  // namespace quenlo::semver
