// The menu bar: the standard menus and items with their keys. Every item performs a
// standard action of the platform (the window's, or its page's); the program adds no
// action of its own.
//
// Threads: pure functions; any thread (the menu is installed on the main thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "platform/runtime.h"

namespace quenlo::app {

// The menus in menu-bar order: application menu (titled `product_name`), File, Edit,
// View, History, Window, Help. `app_name` is the running application's name as the labels show
// it ("About " + name, ...); a name that is empty or only white space gives the bare
// labels "About", "Hide" and "Quit".
std::vector<platform::Menu> build_menu(std::string_view product_name, std::string_view app_name);

// What the About panel shows: name and version from the context, and the services'
// lines (one per line, in the order given) under them.
platform::AboutInfo about_info(const AppContext& context,
                               const std::vector<std::string>& lines = {});

}  // namespace quenlo::app
