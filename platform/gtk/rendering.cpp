/*
 * Turns hardware acceleration off in a view's settings when the environment asks for it and
 * describes the rendering in one line, by probing the display's OpenGL where it can; configure()
 * and describe() both ask software_forced(), so they follow the same switch.
 */
#include "platform/gtk/rendering.h"

#include <epoxy/gl.h>

#include <cstring>

#include "platform/gtk/glib_util.h"

namespace quenlo::platform::gtk::rendering {

bool software_forced() {
  const char* value = g_getenv(kSoftwareVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void configure(WebKitSettings* settings) {
  if (software_forced()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

std::string describe(GtkWidget* window) {
  std::string forced_line = std::string("Rendering: software (") + kSoftwareVariable + "=1)";
  if (software_forced()) {
    return forced_line;
  }
  GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(window) : nullptr;
  if (gdk_window == nullptr) {
    return "Rendering: OpenGL where available";
  }
  // The display's OpenGL, as the web view's compositor meets it: a context made and
  // asked for its renderer's name, then dropped.
  GError* raw_error = nullptr;
  GObjectPtr<GdkGLContext> context(gdk_window_create_gl_context(gdk_window, &raw_error));
  // A failed creation has already filled raw_error; the short circuit keeps realize from running
  // on null with an error that is set.
  if (context == nullptr || !gdk_gl_context_realize(context.get(), &raw_error)) {
    GErrorPtr error(raw_error);
    return std::string("Rendering: software (no OpenGL: ") +
           (error ? error->message : "unavailable") + ")";
  }
  // glGetString answers for the current context, and its text belongs to GL, so the line is built
  // before the context is cleared.
  gdk_gl_context_make_current(context.get());
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::string line =
      std::string("Rendering: OpenGL, ") + (renderer != nullptr ? renderer : "unknown renderer");
  gdk_gl_context_clear_current();
  return line;
}

}  // namespace quenlo::platform::gtk::rendering
