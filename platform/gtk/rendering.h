// How the web view paints, and the way out when that fails. With a GPU render node the
// engine draws with OpenGL on the GPU (its default); without one, OpenGL would run on
// Mesa's software rasteriser, which costs far more than the engine's own drawing on the
// processor, so the program turns hardware acceleration off (and the DMA-BUF renderer,
// which only adds copies there). QUENLO_SOFTWARE_RENDERING=1 forces the processor (some
// drivers leave the window blank or black on the GPU path); QUENLO_GPU_RENDERING=1 forces
// the GPU path. About names the path in use and why. Private to platform/gtk/.
//
// Threads: main thread only; prepare() while the process has no other thread.
#pragma once

#include <string>

#include "platform/drawing_path.h"
#include "platform/gtk/compat.h"

namespace quenlo::platform::gtk::rendering {

// Makes the choice once, from the environment and /dev/dri, and sets what the engine reads
// from the environment for it (WEBKIT_DISABLE_DMABUF_RENDERER on the processor path, unless
// the user set it). Call before GTK starts threads and before the first web view; later
// calls return the same choice.
const DrawingChoice& prepare();

// Applies the choice to a web view's settings before the view is made.
void configure(WebKitSettings* settings);

// One line for About, for the windows of `window`'s display: "Rendering: software, no GPU
// found", "Rendering: software, QUENLO_SOFTWARE_RENDERING=1", "Rendering: OpenGL, <the GL
// renderer> (GPU /dev/dri/renderD128)" (the renderer's own name says whether it is a GPU or
// Mesa's software rasteriser), or "Rendering: software (no OpenGL: <why>)". `window` must
// be realized for OpenGL to be asked; otherwise the line says hardware acceleration is used
// where available.
std::string describe(GtkWidget* window);

}  // namespace quenlo::platform::gtk::rendering
