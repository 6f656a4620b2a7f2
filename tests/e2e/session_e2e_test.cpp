// The program as each display system's desktop sees it: the one name it goes by (window,
// session bus, desktop entry), and how a second launch brings its window forward with the
// permission its launcher gave. On Wayland the compositor's answer to an activation cannot
// be seen from outside, so the program's own protocol trace (WAYLAND_DEBUG=client) shows
// the request it made; on X11 the startup-notification id lands on the window's group.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kApplicationId[] = "com.quenlo.desktop";

// The [Desktop Entry] group's keys.
std::map<std::string, std::string> desktop_entry(const fs::path& path) {
  std::map<std::string, std::string> keys;
  std::istringstream in(read_text(path));
  bool main_group = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (main_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

class SessionTest : public BothBackends<E2ETest> {
 protected:
  SessionTest() { m_setup.demo.start_page = "test/spine.html"; }

  bool wayland() const { return GetParam() == Backend::Wayland; }

  // An X property of a window, as xprop prints it ("" when it has none).
  std::string x_property(const std::string& window, const std::string& property) {
    auto r = display().x_command({"xprop", "-id", window, property});
    return r && r->status == 0 ? r->out : std::string();
  }
};

TEST_P(SessionTest, TheWindowTheBusNameAndTheDesktopEntryGoByOneName) {
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();

  // What the window tells the desktop: Wayland's app_id, X11's WM_CLASS (both parts).
  auto identity = display().identity(*window);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(*identity, kApplicationId);
  if (!wayland()) {
    EXPECT_NE(
        x_property(*window, "WM_CLASS").find("\"com.quenlo.desktop\", \"com.quenlo.desktop\""),
        std::string::npos)
        << x_property(*window, "WM_CLASS");
  }

  // The desktop matches the window to the entry by it: the entry's file name on Wayland,
  // its StartupWMClass on X11; the icon has the same name.
  const fs::path entry = binary_dir() / "bundle/quenlo/share/applications" /
                         (std::string(kApplicationId) + ".desktop");
  ASSERT_TRUE(fs::exists(entry)) << entry;
  auto keys = desktop_entry(entry);
  EXPECT_EQ(keys["StartupWMClass"], *identity);
  EXPECT_EQ(keys["Icon"], *identity);
  EXPECT_EQ(entry.stem(), *identity);

  // And the running instance owns the name on the session bus.
  auto owned = run_command(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", kApplicationId},
      display().env());
  ASSERT_TRUE(owned && owned->status == 0) << (owned ? owned->err : owned.error());
  EXPECT_EQ(owned->out, "(true,)\n");
}

// The launcher's permission travels with the second launch to the running program, which
// uses it to present its window; the second launch itself ends at once.
TEST_P(SessionTest, ASecondLaunchBringsTheWindowBackWithItsLaunchersToken) {
  LaunchOptions first;
  if (wayland()) first.env_set = {{"WAYLAND_DEBUG", "client"}};
  Process* app = launch(first);
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(demo().report("loaded"));
  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone()) << "Ctrl-W left the window on screen";

  const std::string token = wayland() ? "quenlo-test-activation-7f3a" : "quenlo-test-launch_TIME42";
  LaunchOptions second;
  second.env_set = {{wayland() ? "XDG_ACTIVATION_TOKEN" : "DESKTOP_STARTUP_ID", token}};
  Process* again = launch(second);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->wait(kExitTimeout), 0) << again->stderr_text();
  auto shown = display().wait_for_window();
  ASSERT_TRUE(shown) << "the second launch did not bring the window back";

  if (wayland()) {
    // The request as the client sent it: xdg_activation_v1@N.activate("<token>", ...).
    const std::string request = "activate(\"" + token + "\"";
    EXPECT_TRUE(wait_until([&] { return app->stderr_text().find(request) != std::string::npos; },
                           kReportTimeout))
        << "no activation with the launcher's token in the program's trace";
  } else {
    // GTK hands the id to the window manager on the window group's leader.
    EXPECT_TRUE(wait_until([&] { return display().startup_id(*shown) == token; }, 10s))
        << "startup id: \"" << display().startup_id(*shown) << "\"";
  }
  ASSERT_TRUE(display().activate(*shown));
  ASSERT_TRUE(display().key("ctrl+q"));
  EXPECT_EQ(app->wait(kExitTimeout), 0);
}

INSTANTIATE_TEST_SUITE_P(, SessionTest, kBothBackends, backend_test_name);

}  // namespace
}  // namespace quenlo::e2e
