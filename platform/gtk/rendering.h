// How the web view paints, and the way out when that fails. WebKit draws with OpenGL
// where the system offers it (on the GPU, or in software through Mesa) and hands the
// frames over in shared memory where it cannot. Some drivers leave the window blank or
// black on the GPU path: QUENLO_SOFTWARE_RENDERING=1 turns hardware acceleration off for
// every web view of the process. About names the renderer in use. Private to
// platform/gtk/.
//
// Threads: main thread only.
#pragma once

#include <string>

#include "platform/gtk/compat.h"

namespace quenlo::platform::gtk::rendering {

// The environment variable that forces software rendering when it is "1".
inline constexpr char kSoftwareVariable[] = "QUENLO_SOFTWARE_RENDERING";

// Whether QUENLO_SOFTWARE_RENDERING=1 is set.
bool software_forced();

// Applies the rendering choice to a web view's settings before the view is made.
void configure(WebKitSettings* settings);

// One line for About, for the windows of `window`'s display: "Rendering: software
// (QUENLO_SOFTWARE_RENDERING=1)", "Rendering: OpenGL, <the GL renderer>" (the
// renderer's own name says whether it is a GPU or Mesa's software rasterizer), or
// "Rendering: software (no OpenGL: <why>)". `window` must be realized for OpenGL to be
// asked; otherwise the line says hardware acceleration is used where available.
std::string describe(GtkWidget* window);

}  // namespace quenlo::platform::gtk::rendering
