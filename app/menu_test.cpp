#include "app/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::app {
namespace {

using platform::MenuAction;

TEST(MenuTest, MenusAndItemsInOrderWithTheirKeys) {
  const auto menus = build_menu("Quenlo", "Quenlo");
  std::vector<std::string> titles;
  for (const auto& menu : menus) titles.push_back(menu.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Quenlo", "File", "Edit", "View", "Window", "Help"}));

  struct Item {
    size_t menu;
    const char* label;
    const char* accelerator;
    MenuAction action;
  };
  const Item expected[] = {
      {0, "About Quenlo", "", MenuAction::About},
      {0, "", "", MenuAction::Separator},
      {0, "Services", "", MenuAction::Services},
      {0, "", "", MenuAction::Separator},
      {0, "Hide Quenlo", "<Primary>h", MenuAction::Hide},
      {0, "Hide Others", "<Primary><Alt>h", MenuAction::HideOthers},
      {0, "", "", MenuAction::Separator},
      {0, "Quit Quenlo", "<Primary>q", MenuAction::Quit},
      {1, "Close Window", "<Primary>w", MenuAction::CloseWindow},
      {2, "Undo", "<Primary>z", MenuAction::Undo},
      {2, "Redo", "<Primary><Shift>z", MenuAction::Redo},
      {2, "", "", MenuAction::Separator},
      {2, "Cut", "<Primary>x", MenuAction::Cut},
      {2, "Copy", "<Primary>c", MenuAction::Copy},
      {2, "Paste", "<Primary>v", MenuAction::Paste},
      {2, "Select All", "<Primary>a", MenuAction::SelectAll},
      {3, "Toggle Full Screen", "<Primary><Super>f", MenuAction::ToggleFullScreen},
      {4, "Minimize", "<Primary>m", MenuAction::Minimize},
      {4, "Zoom", "", MenuAction::Zoom},
      {4, "", "", MenuAction::Separator},
      {4, "Close Window", "<Primary>w", MenuAction::CloseWindow},
  };
  std::vector<size_t> seen(menus.size(), 0);
  for (const Item& item : expected) {
    SCOPED_TRACE(std::string(menus[item.menu].title) + " / " + item.label);
    const auto& items = menus[item.menu].items;
    ASSERT_LT(seen[item.menu], items.size());
    const auto& actual = items[seen[item.menu]++];
    EXPECT_EQ(actual.label, item.label);
    EXPECT_EQ(actual.accelerator, item.accelerator);
    EXPECT_EQ(actual.action, item.action);
  }
  for (size_t i = 0; i < menus.size(); ++i)
    EXPECT_EQ(seen[i], menus[i].items.size()) << menus[i].title;
  EXPECT_TRUE(menus[5].items.empty()) << "Help has no items";
}

TEST(MenuTest, LabelsFollowTheApplicationName) {
  struct Case {
    const char* name;
    const char* about;
    const char* hide;
    const char* quit;
  };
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
    EXPECT_EQ(menus[0].items[4].label, c.hide);
    EXPECT_EQ(menus[0].items[7].label, c.quit);
  }
}

}  // namespace
}  // namespace quenlo::app
