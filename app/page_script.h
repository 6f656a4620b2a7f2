// The page script every page of the main window gets at document start (main frame
// only): the ".rail" style, the drag-region marks and the reload / history keys. The
// text lives in app/resources/page_script.js and is compiled in.
//
// Threads: pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::app {

// The attribute that marks drag regions. The page bridge's drag handler reads the same
// attribute (bridge/names.h holds the name both sides use).
inline constexpr std::string_view kDragRegionAttribute = "data-quenlo-drag-region";

// The script text with the attribute name filled in.
std::string page_script(std::string_view drag_region_attribute = kDragRegionAttribute);

}  // namespace quenlo::app
