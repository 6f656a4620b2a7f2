#include "platform/gtk/rendering.h"

#include <epoxy/gl.h>

#include "platform/gtk/glib_util.h"

namespace quenlo::platform::gtk::rendering {

namespace {

// Read by the engine in the UI process when it sets up its first view.
constexpr char kDmabufVariable[] = "WEBKIT_DISABLE_DMABUF_RENDERER";

std::string variable(const char* name) {
  const char* value = g_getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

const DrawingChoice& prepare() {
  static const DrawingChoice choice = [] {
    DrawingChoice made = choose_drawing_path(variable(kSoftwareRenderingVariable),
                                             variable(kGpuRenderingVariable), "/dev/dri");
    if (made.path == DrawingPath::kSoftware) {
      // Without a GPU the DMA-BUF renderer's buffers live in system memory anyway; the
      // shared-memory path paints the first frame sooner (see bench/README.md).
      g_setenv(kDmabufVariable, "1", /*overwrite=*/FALSE);
    }
    return made;
  }();
  return choice;
}

void configure(WebKitSettings* settings) {
  if (prepare().path == DrawingPath::kSoftware) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

std::string describe(GtkWidget* window) {
  const DrawingChoice& choice = prepare();
  if (choice.path == DrawingPath::kSoftware) {
    return "Rendering: software, " + choice.reason;
  }
  GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(window) : nullptr;
  if (gdk_window == nullptr) {
    return "Rendering: OpenGL where available (" + choice.reason + ")";
  }
  // The display's OpenGL, as the web view's compositor meets it: a context made and
  // asked for its renderer's name, then dropped.
  GError* raw_error = nullptr;
  GObjectPtr<GdkGLContext> context(gdk_window_create_gl_context(gdk_window, &raw_error));
  if (context == nullptr || !gdk_gl_context_realize(context.get(), &raw_error)) {
    GErrorPtr error(raw_error);
    return std::string("Rendering: software (no OpenGL: ") +
           (error ? error->message : "unavailable") + ")";
  }
  gdk_gl_context_make_current(context.get());
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::string line = std::string("Rendering: OpenGL, ") +
                     (renderer != nullptr ? renderer : "unknown renderer") + " (" + choice.reason +
                     ")";
  gdk_gl_context_clear_current();
  return line;
}

}  // namespace quenlo::platform::gtk::rendering
