#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/testing.h"

namespace quenlo::desktop {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::read_file;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;

class AutostartTest : public ::testing::Test {
 protected:
  fs::path config() const { return m_dir / "home/.config"; }
  fs::path entry() const { return config() / "autostart/com.quenlo.desktop.desktop"; }
  Autostart autostart(const fs::path& program = "/opt/Quenlo Apps/quenlo/quenlo") const {
    return Autostart(config(), program, "Quenlo", "com.quenlo.desktop");
  }

  TempDir m_dir;
};

// The session's autostart reader must accept the entry: no error, no warning.
TEST_F(AutostartTest, EnableWritesAnEntryTheValidatorAccepts) {
  EXPECT_EQ(autostart().state().on, false);
  ASSERT_TRUE(autostart().enable());
  EXPECT_TRUE(autostart().state().on);
  EXPECT_TRUE(autostart().state().ours);
  const std::string text = read_file(entry());
  EXPECT_NE(text.find("\nExec=\"/opt/Quenlo Apps/quenlo/quenlo\" --hidden %u\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/com.quenlo.desktop;\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nX-Quenlo-Autostart=true\n"), std::string::npos) << text;
  auto checked = quenlo::testing::run({"desktop-file-validate", entry().string()}, m_dir.path());
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const std::string said = checked.out + checked.err;
  EXPECT_EQ(said.find("error"), std::string::npos) << said;
  EXPECT_EQ(said.find("warning"), std::string::npos) << said;

  ASSERT_TRUE(autostart().disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(autostart().state().on);
  // Switching off what is off is no failure.
  EXPECT_TRUE(autostart().disable());
}

// The session starts the program hidden, whatever its folder is called.
TEST_F(AutostartTest, TheSessionStartsTheProgramHidden) {
  const char* folders[] = {"plain", "My Apps", "100%", "say \"hi\" $HOME `x`", "Quenlø"};
  int n = 0;
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path program = m_dir / "apps" / std::to_string(++n) / folder / "quenlo";
    fs::create_directories(program.parent_path());
    fs::copy_file(QUENLO_ARGV_RECORDER, program);
    ASSERT_TRUE(autostart(program).enable());
    const auto launch = quenlo::testing::launch_entry(entry(), program, m_dir.path());
    ASSERT_EQ(launch.gio.exit_code, 0) << launch.gio.err << read_file(entry());
    const auto record = nlohmann::json::parse(launch.record, nullptr, false);
    ASSERT_TRUE(record.is_object()) << "the program did not start:\n" << read_file(entry());
    EXPECT_EQ(record.value("exe", ""), program.string());
    ASSERT_EQ(record["argv"].size(), 2u) << record.dump();
    EXPECT_EQ(record["argv"][1], "--hidden");
  }
}

// An entry the user made (or another tool) in the same place is theirs: the program
// neither rewrites nor removes it, and says whether it starts something.
TEST_F(AutostartTest, TheUsersOwnEntryIsLeftAlone) {
  struct Case {
    const char* name;
    const char* text;
    bool on;
  };
  const Case cases[] = {
      {"hand-made", "[Desktop Entry]\nType=Application\nName=Q\nExec=/usr/bin/quenlo\n", true},
      {"hand-made, switched off",
       "[Desktop Entry]\nType=Application\nName=Q\nExec=q\nHidden=true\n", false},
      {"mark outside the main group",
       "[Desktop Entry]\nName=Q\nExec=q\n[Desktop Action x]\nX-Quenlo-Autostart=true\n", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(entry().parent_path());
    write_file(entry(), c.text);
    EXPECT_FALSE(autostart().state().ours);
    EXPECT_EQ(autostart().state().on, c.on);
    EXPECT_FALSE(autostart().enable());
    EXPECT_FALSE(autostart().disable());
    auto followed = autostart().follow();
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_FALSE(*followed);
    EXPECT_EQ(read_file(entry()), c.text);
  }
  // Something that is not a file there is not the program's either.
  fs::remove(entry());
  fs::create_directories(entry());
  EXPECT_FALSE(autostart().state().ours);
  EXPECT_FALSE(autostart().enable());
  EXPECT_TRUE(fs::is_directory(entry()));
}

// The desktop's session settings switch the program's entry off in place; the menu then
// shows it off, and switching it on again writes it on.
TEST_F(AutostartTest, AnEntrySwitchedOffByTheSessionCountsAsOff) {
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    ASSERT_TRUE(autostart().enable());
    std::string text = read_file(entry());
    text += std::string(off) + "\n";
    write_file(entry(), text);
    EXPECT_FALSE(autostart().state().on);
    EXPECT_TRUE(autostart().state().ours);
    // Off stays off at the next start.
    auto followed = autostart().follow();
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_FALSE(*followed);
    EXPECT_EQ(read_file(entry()), text);
    ASSERT_TRUE(autostart().enable());
    EXPECT_TRUE(autostart().state().on);
  }
}

// Two copies of the program: the entry the user switched on names the copy started last,
// as the launcher entry does; nothing is written when it already does, and a start
// never switches it on.
TEST_F(AutostartTest, TheEntryFollowsTheCopyStartedLast) {
  const fs::path first = "/home/ana/Apps/quenlo/quenlo";
  const fs::path second = "/opt/quenlo/quenlo";
  auto followed = autostart(second).follow();
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_FALSE(*followed);
  EXPECT_FALSE(fs::exists(entry())) << "a start switched Start at Login on";

  ASSERT_TRUE(autostart(first).enable());
  followed = autostart(first).follow();
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_FALSE(*followed) << "rewritten although it named this copy";
  followed = autostart(second).follow();
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_TRUE(*followed);
  EXPECT_NE(read_file(entry()).find("\nExec=/opt/quenlo/quenlo --hidden %u\n"), std::string::npos)
      << read_file(entry());
  EXPECT_EQ(read_file(entry()), *autostart(second).entry());
}

TEST_F(AutostartTest, AProgramPathAnEntryCannotCarryWritesNothing) {
  for (const char* program : {"relative/quenlo", "/tmp/line\nbreak/quenlo", "/tmp/\xff/quenlo"}) {
    SCOPED_TRACE(program);
    EXPECT_FALSE(autostart(program).enable());
    EXPECT_FALSE(fs::exists(entry()));
  }
}

}  // namespace
}  // namespace quenlo::desktop
