// The page script every page of the main window gets at document start (main frame
// only): the drag-region marks and the reload / history keys, with its style sheet for
// ".rail". The text lives in app/resources/page_script.js and is compiled in.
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

// The page script's style: ".rail" content starts below the window buttons. Given to the
// engine as a user style sheet, which no page sees or can take away.
inline constexpr std::string_view kPageStyleSheet = ".rail { padding-top: 64px !important; }";

}  // namespace quenlo::app
