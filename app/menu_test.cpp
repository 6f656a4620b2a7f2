/*
 * Compares what build_menu returns with a written-out table, then checks how the application name
 * enters the labels. The first test keeps one cursor per menu and advances it with each table row,
 * so a row's place among its menu's rows is the position it expects. Comparing the final cursors
 * with the item counts then catches items the table lacks. The second test picks items of the
 * first menu by fixed index, so it relies on the order the first test checks.
 */
#include "app/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::app {
namespace {

using platform::MenuAction;
using platform::MenuKey;

constexpr MenuKey primary(char key, uint8_t more = 0) {
  // The OR yields an int, and the cast back avoids a narrowing conversion inside the braces.
  return {static_cast<uint8_t>(MenuKey::kPrimary | more), key};
}
// The character stays 0 because the key is given by name. Modifiers are taken as passed: 0 means
// the bare key, and kPrimary is not added as it is in primary().
constexpr MenuKey named(uint8_t modifiers, MenuKey::Named key) { return {modifiers, 0, key}; }

TEST(MenuTest, MenusAndItemsInOrderWithTheirKeys) {
  const auto menus = build_menu("Quenlo", "Quenlo");
  std::vector<std::string> titles;
  for (const auto& menu : menus) titles.push_back(menu.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Quenlo", "File", "Edit", "View", "History", "Window",
                                              "Help"}));

  using Named = MenuKey::Named;
  struct Item {
    size_t menu;
    const char* label;
    MenuKey key;
    MenuAction action;
    // Compared as a whole vector, so number and order count: Zoom In must list '=' before the
    // keypad plus.
    std::vector<MenuKey> more_keys = {};
  };
  const Item expected[] = {
      {0, "About Quenlo", {}, MenuAction::About},
      {0, "", {}, MenuAction::Separator},
      {0, "Services", {}, MenuAction::Services},
      {0, "", {}, MenuAction::Separator},
      {0, "Hide Quenlo", primary('h'), MenuAction::Hide},
      {0, "Hide Others", primary('h', MenuKey::kAlt), MenuAction::HideOthers},
      {0, "", {}, MenuAction::Separator},
      {0, "Quit Quenlo", primary('q'), MenuAction::Quit},
      {1, "Close Window", primary('w'), MenuAction::CloseWindow},
      {1, "", {}, MenuAction::Separator},
      {1, "Print…", primary('p'), MenuAction::Print},
      {2, "Undo", primary('z'), MenuAction::Undo},
      {2, "Redo", primary('z', MenuKey::kShift), MenuAction::Redo},
      {2, "", {}, MenuAction::Separator},
      {2, "Cut", primary('x'), MenuAction::Cut},
      {2, "Copy", primary('c'), MenuAction::Copy},
      {2, "Paste", primary('v'), MenuAction::Paste},
      {2, "Select All", primary('a'), MenuAction::SelectAll},
      {2, "", {}, MenuAction::Separator},
      {2, "Find…", primary('f'), MenuAction::Find},
      // Control-+ is Control-Shift-= on many keyboards; Control-= zooms in too.
      {3,
       "Zoom In",
       primary('+'),
       MenuAction::ZoomIn,
       {primary('='), named(MenuKey::kPrimary, Named::KeypadPlus)}},
      {3,
       "Zoom Out",
       primary('-'),
       MenuAction::ZoomOut,
       {named(MenuKey::kPrimary, Named::KeypadMinus)}},
      {3, "Actual Size", primary('0'), MenuAction::ActualSize},
      {3, "", {}, MenuAction::Separator},
      {3, "Toggle Full Screen", primary('f', MenuKey::kSuper), MenuAction::ToggleFullScreen},
      {4, "Back", named(MenuKey::kAlt, Named::Left), MenuAction::Back, {named(0, Named::Back)}},
      {4,
       "Forward",
       named(MenuKey::kAlt, Named::Right),
       MenuAction::Forward,
       {named(0, Named::Forward)}},
      {5, "Minimize", primary('m'), MenuAction::Minimize},
      {5, "Zoom", {}, MenuAction::Zoom},
      {5, "", {}, MenuAction::Separator},
      {5, "Close Window", primary('w'), MenuAction::CloseWindow},
  };
  std::vector<size_t> seen(menus.size(), 0);
  for (const Item& item : expected) {
    SCOPED_TRACE(std::string(menus[item.menu].title) + " / " + item.label);
    const auto& items = menus[item.menu].items;
    // Stops the test before the next line can index past the end of a menu that has fewer items
    // than the table.
    ASSERT_LT(seen[item.menu], items.size());
    // The eighth row for menu 0, "Quit Quenlo", finds the cursor at 7, reads items[7] and leaves
    // it at 8.
    const auto& actual = items[seen[item.menu]++];
    EXPECT_EQ(actual.label, item.label);
    EXPECT_EQ(actual.key, item.key);
    EXPECT_EQ(actual.action, item.action);
    EXPECT_EQ(actual.more_keys, item.more_keys);
  }
  for (size_t i = 0; i < menus.size(); ++i)
    EXPECT_EQ(seen[i], menus[i].items.size()) << menus[i].title;
  EXPECT_TRUE(menus.back().items.empty()) << "Help has no items";
}

TEST(MenuTest, LabelsFollowTheApplicationName) {
  struct Case {
    const char* name;
    const char* about;
    const char* hide;
    const char* quit;
  };
  // White space alone counts as no name, and an ampersand must come through single and unescaped.
  const Case cases[] = {
      {"Quenlo", "About Quenlo", "Hide Quenlo", "Quit Quenlo"},
      {"", "About", "Hide", "Quit"},
      {" \t ", "About", "Hide", "Quit"},
      {"Q&A", "About Q&A", "Hide Q&A", "Quit Q&A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    const auto menus = build_menu("Quenlo", c.name);
    EXPECT_EQ(menus[0].title, "Quenlo")
        << "the menu title is the product name whatever the labels say";
    EXPECT_EQ(menus[0].items[0].label, c.about);
    // Separators take up positions too: Hide is at 4, after About, a separator, Services and
    // another separator.
    EXPECT_EQ(menus[0].items[4].label, c.hide);
    EXPECT_EQ(menus[0].items[7].label, c.quit);
  }
}

}  // namespace
}  // namespace quenlo::app
