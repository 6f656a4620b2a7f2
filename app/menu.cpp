/*
 * Describes the menu bar as plain data and gathers the contents of the about box. Each menu entry
 * pairs a label and a key with a MenuAction; nothing is carried out here. Small helpers build the
 * labels, separators and keys, and build_menu puts them together in display order.
 */
#include "app/menu.h"

#include <string>
#include <utility>

#include "app/about_logo_png.h"
#include "navigation/app_link.h"

namespace quenlo::app {

namespace {

using platform::Menu;
using platform::MenuAction;
using platform::MenuItem;

// The search finds nothing in an empty string too, so empty and whitespace-only names both count
// as blank.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// A blank name gives the bare verb without a trailing space: "About" with "Quenlo" gives "About
// Quenlo", with " " just "About".
std::string with_name(std::string_view verb, std::string_view app_name) {
  if (is_blank(app_name)) {
    return std::string(verb);
  }
  return std::string(verb) + " " + std::string(app_name);
}

MenuItem separator() { return {"", {}, MenuAction::Separator}; }

using platform::MenuKey;
constexpr MenuKey kNoKey{};
// `more` adds modifiers to the primary one, as in primary('h', MenuKey::kAlt). The cast is needed
// because | yields an int, which braces would refuse to narrow.
constexpr MenuKey primary(char key, uint8_t more = 0) {
  return {static_cast<uint8_t>(MenuKey::kPrimary | more), key};
}
// Named keys leave the character at 0 and fill the third field instead.
constexpr MenuKey primary(MenuKey::Named key) { return {MenuKey::kPrimary, 0, key}; }
constexpr MenuKey alt(MenuKey::Named key) { return {MenuKey::kAlt, 0, key}; }
constexpr MenuKey plain(MenuKey::Named key) { return {0, 0, key}; }

}  // namespace

// The keys are those of the desktop convention the menu follows, with Control in the
// place of Command; Super stands in for the second modifier of full screen. The page's keys
// are the browsers' on this desktop: Alt-Left and Alt-Right (and the keyboard's own Back
// and Forward keys) for history, Control with +, = (the unshifted +), - and 0 for zoom,
// also on the keypad.
std::vector<Menu> build_menu(std::string_view product_name, std::string_view app_name) {
  // The product name titles the first menu, while app_name only goes into its item labels. A
  // fourth value in an item lists further keys for the same action. "Close Window" stands under
  // both File and Window with the same key and action, so a change to one belongs in the other.
  return {
      {std::string(product_name),
       {
           {with_name("About", app_name), kNoKey, MenuAction::About},
           separator(),
           {"Services", kNoKey, MenuAction::Services},
           separator(),
           {with_name("Hide", app_name), primary('h'), MenuAction::Hide},
           {"Hide Others", primary('h', MenuKey::kAlt), MenuAction::HideOthers},
           separator(),
           {with_name("Quit", app_name), primary('q'), MenuAction::Quit},
       }},
      {"File",
       {
           {"Close Window", primary('w'), MenuAction::CloseWindow},
           separator(),
           {"Print…", primary('p'), MenuAction::Print},
       }},
      {"Edit",
       {
           {"Undo", primary('z'), MenuAction::Undo},
           {"Redo", primary('z', MenuKey::kShift), MenuAction::Redo},
           separator(),
           {"Cut", primary('x'), MenuAction::Cut},
           {"Copy", primary('c'), MenuAction::Copy},
           {"Paste", primary('v'), MenuAction::Paste},
           {"Select All", primary('a'), MenuAction::SelectAll},
           separator(),
           {"Find…", primary('f'), MenuAction::Find},
       }},
      {"View",
       {
           {"Zoom In",
            primary('+'),
            MenuAction::ZoomIn,
            {primary('='), primary(MenuKey::Named::KeypadPlus)}},
           {"Zoom Out", primary('-'), MenuAction::ZoomOut, {primary(MenuKey::Named::KeypadMinus)}},
           {"Actual Size", primary('0'), MenuAction::ActualSize},
           separator(),
           {"Toggle Full Screen", primary('f', MenuKey::kSuper), MenuAction::ToggleFullScreen},
       }},
      {"History",
       {
           {"Back", alt(MenuKey::Named::Left), MenuAction::Back, {plain(MenuKey::Named::Back)}},
           {"Forward",
            alt(MenuKey::Named::Right),
            MenuAction::Forward,
            {plain(MenuKey::Named::Forward)}},
       }},
      {"Window",
       {
           {"Minimize", primary('m'), MenuAction::Minimize},
           {"Zoom", kNoKey, MenuAction::Zoom},
           separator(),
           {"Close Window", primary('w'), MenuAction::CloseWindow},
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
    // The line feed goes before every kept line but the first. Testing the text built so far, not
    // an index, keeps skipped lines from leaving gaps: "", "a", "", "b" becomes "a", a line feed,
    // "b".
    if (!comments.empty()) {
      comments += '\n';
    }
    comments += line;
  }
  // The fields are filled by position, so their order must follow AboutInfo's declaration.
  return {context.package_info.name,
          context.package_info.version.to_string(),
          "",
          std::move(comments),
          {resources::kAboutLogoPng.begin(), resources::kAboutLogoPng.end()},
          navigation::refused_links_line};
}

}  // namespace quenlo::app
