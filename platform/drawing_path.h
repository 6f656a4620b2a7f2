// Which way the web view draws its pages: on the GPU through the engine's default path, or
// on the processor (the engine's hardware acceleration off). Without a GPU render node
// (virtual machines without passthrough, remote desktops, thin clients), the GPU path runs
// on Mesa's software rasteriser, whose shader compiles cost about half of the start-up's
// processor time and whose compositing costs a whole core while a page animates; drawing
// on the processor instead is faster there and lighter. The choice is made once, before the
// first web view, from the environment and the render nodes the machine offers.
//
// Threads: any; the function reads the file system and touches no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quenlo::platform {

// QUENLO_SOFTWARE_RENDERING=1 forces the processor; QUENLO_GPU_RENDERING=1 forces the
// engine's GPU path (the first wins when both are set).
inline constexpr char kSoftwareRenderingVariable[] = "QUENLO_SOFTWARE_RENDERING";
inline constexpr char kGpuRenderingVariable[] = "QUENLO_GPU_RENDERING";

enum class DrawingPath { kGpu, kSoftware };

struct DrawingChoice {
  DrawingPath path = DrawingPath::kGpu;
  // Why, in words for About: "QUENLO_SOFTWARE_RENDERING=1", "no GPU found", "GPU
  // /dev/dri/renderD128", "QUENLO_GPU_RENDERING=1".
  std::string reason;
};

// The choice for a process whose variables read `software_variable` and `gpu_variable`
// (empty when unset) on a machine whose render nodes are in `dri_folder` (/dev/dri). A
// render node counts when its name is renderD<number> and this user may open it for reading
// and writing: Mesa falls back to its software rasteriser for a node it cannot open.
DrawingChoice choose_drawing_path(std::string_view software_variable, std::string_view gpu_variable,
                                  const std::filesystem::path& dri_folder);

}  // namespace quenlo::platform
