/*
 * Copies the compiled-in script and replaces each placeholder with the given attribute name.
 */
#include "app/page_script.h"

#include "app/page_script_js.h"

namespace quenlo::app {

std::string page_script(std::string_view drag_region_attribute) {
  static constexpr std::string_view kPlaceholder = "__DRAG_REGION_ATTRIBUTE__";
  std::string script = resources::kPageScript;
  for (size_t at = script.find(kPlaceholder); at != std::string::npos;
       at = script.find(kPlaceholder, at)) {
    script.replace(at, kPlaceholder.size(), drag_region_attribute);
    // Skips the inserted name, so one containing the placeholder cannot loop forever.
    at += drag_region_attribute.size();
  }
  return script;
}

}  // namespace quenlo::app
