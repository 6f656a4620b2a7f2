/*
 * Reads and writes the zoom level as a small JSON object, passing it through the same range check
 * both ways.
 */
#include "desktop/zoom.h"

#include <nlohmann/json.hpp>

#include "platform/zoom.h"
#include "support/atomic_file.h"
#include "support/small_file.h"

namespace quenlo::desktop {

double read_zoom(const std::filesystem::path& file) {
  // A FIFO, a link or a device in the file's place reads as no file.
  const auto text = support::read_small_file(file, kMaxZoomFileBytes);
  if (!text) return 1.0;
  // With exceptions turned off, text that is not JSON gives a discarded value, which the object
  // check below turns into 1.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return 1.0;
  const auto level = json.find("level");
  if (level == json.end() || !level->is_number()) return 1.0;
  return platform::valid_zoom(level->get<double>());
}

tl::expected<void, std::string> write_zoom(const std::filesystem::path& file, double level) {
  // An out-of-range level is replaced before it is stored: 500 is written as 1.
  const nlohmann::json json = {{"level", platform::valid_zoom(level)}};
  if (auto written = support::write_file_atomically(file, json.dump(2)); !written) {
    return tl::unexpected(written.error().message);
  }
  return {};
}

}  // namespace quenlo::desktop
