#include "service/context.h"

namespace quenlo::service {

std::optional<nlohmann::json> AppContext::plugin_settings(std::string_view module) const {
  auto it = config.plugins.find(module);
  if (it == config.plugins.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace quenlo::service
