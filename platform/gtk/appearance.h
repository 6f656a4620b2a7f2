// Following the desktop's light or dark style. Pages see `prefers-color-scheme: dark`
// when GTK's settings ask for a dark theme (gtk-application-prefer-dark-theme, or a theme
// whose name ends in "-dark"); WebKit watches those settings itself. Where the desktop
// has the settings portal, its org.freedesktop.appearance "color-scheme" is read at
// start-up and followed while the program runs: "prefer dark" turns the dark variant
// on, anything else gives the user's own GTK setting back.
//
// Threads: main thread only, after GTK has started.
// Ownership: the watch lives until the process ends.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/gtk/compat.h"

namespace quenlo::platform::gtk::appearance {

// The portal's color-scheme values.
enum class ColorScheme : uint32_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// The scheme a portal reply or change signal carries: the value may come wrapped in
// one or two variants (the older Read method nests it). Nothing when it is not a uint32
// of a known value.
std::optional<ColorScheme> parse_color_scheme(GVariant* value);

// Starts following the portal on `bus` (nothing happens without a bus or a portal).
void follow_desktop(GDBusConnection* bus);

}  // namespace quenlo::platform::gtk::appearance
