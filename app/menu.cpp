#include "app/menu.h"

#include <string>
#include <utility>

namespace quenlo::app {

namespace {

using platform::Menu;
using platform::MenuAction;
using platform::MenuItem;

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string with_name(std::string_view verb, std::string_view app_name) {
  if (is_blank(app_name)) {
    return std::string(verb);
  }
  return std::string(verb) + " " + std::string(app_name);
}

MenuItem separator() { return {"", "", MenuAction::Separator}; }

}  // namespace

// The keys are those of the desktop convention the menu follows, with Control in the
// place of Command; Super stands in for the second modifier of full screen.
std::vector<Menu> build_menu(std::string_view product_name, std::string_view app_name) {
  return {
      {std::string(product_name),
       {
           {with_name("About", app_name), "", MenuAction::About},
           separator(),
           {"Services", "", MenuAction::Services},
           separator(),
           {with_name("Hide", app_name), "<Primary>h", MenuAction::Hide},
           {"Hide Others", "<Primary><Alt>h", MenuAction::HideOthers},
           separator(),
           {with_name("Quit", app_name), "<Primary>q", MenuAction::Quit},
       }},
      {"File", {{"Close Window", "<Primary>w", MenuAction::CloseWindow}}},
      {"Edit",
       {
           {"Undo", "<Primary>z", MenuAction::Undo},
           {"Redo", "<Primary><Shift>z", MenuAction::Redo},
           separator(),
           {"Cut", "<Primary>x", MenuAction::Cut},
           {"Copy", "<Primary>c", MenuAction::Copy},
           {"Paste", "<Primary>v", MenuAction::Paste},
           {"Select All", "<Primary>a", MenuAction::SelectAll},
       }},
      {"View", {{"Toggle Full Screen", "<Primary><Super>f", MenuAction::ToggleFullScreen}}},
      {"Window",
       {
           {"Minimize", "<Primary>m", MenuAction::Minimize},
           {"Zoom", "", MenuAction::Zoom},
           separator(),
           {"Close Window", "<Primary>w", MenuAction::CloseWindow},
       }},
      {"Help", {}},
  };
}

platform::AboutInfo about_info(const AppContext& context, const std::vector<std::string>& lines) {
  std::string comments;
  for (const auto& line : lines) {
    if (line.empty()) {
      continue;
    }
    if (!comments.empty()) {
      comments += '\n';
    }
    comments += line;
  }
  return {context.package_info.name, context.package_info.version.to_string(), "",
          std::move(comments)};
}

}  // namespace quenlo::app
