// libFuzzer target for the release-manifest reader: any bytes as the body of an endpoint's
// answer, read with the depth and duplicate-key checks and then as a manifest. Nothing may
// crash, and a manifest that reads must carry a version that prints and parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = quenlo::update::parse_json_bounded(text);
  if (!json) return 0;
  auto manifest = quenlo::update::read_release_manifest(*json);
  if (!manifest) return 0;
  const std::string version = manifest->version.to_string();
  auto again = quenlo::semver::parse(version);
  if (!again || again->to_string() != version) std::abort();
  return 0;
}
