#include "platform/drawing_path.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace quenlo::platform {

namespace {

bool is_render_node_name(const std::string& name) {
  constexpr std::string_view kPrefix = "renderD";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) {
    return false;
  }
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

DrawingChoice choose_drawing_path(std::string_view software_variable, std::string_view gpu_variable,
                                  const std::filesystem::path& dri_folder) {
  if (software_variable == "1") {
    return {DrawingPath::kSoftware, std::string(kSoftwareRenderingVariable) + "=1"};
  }
  if (gpu_variable == "1") {
    return {DrawingPath::kGpu, std::string(kGpuRenderingVariable) + "=1"};
  }
  // The nodes in name order, so the reason names the same one every time.
  std::vector<std::filesystem::path> nodes;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end;
       it.increment(error)) {
    if (is_render_node_name(it->path().filename().string())) {
      nodes.push_back(it->path());
    }
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) {
    if (::access(node.c_str(), R_OK | W_OK) == 0) {
      return {DrawingPath::kGpu, "GPU " + node.string()};
    }
  }
  return {DrawingPath::kSoftware, "no GPU found"};
}

}  // namespace quenlo::platform
