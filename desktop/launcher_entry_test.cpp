#include "desktop/launcher_entry.h"

#include <gtest/gtest.h>
#include <quenlo/build_config.h>
#include <sys/stat.h>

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

// The bundle this build assembled (build/bundle/quenlo): its share/ files are the ones
// every install writes.
const fs::path kBuiltBundle = fs::path(QUENLO_BINARY_DIR) / "bundle/quenlo";

std::string built_entry() {
  return read_file(kBuiltBundle / "share/applications/com.quenlo.desktop.desktop");
}

// The value of `key` in the main group, as written (escapes kept).
std::string main_value(const std::string& entry, const std::string& key) {
  bool in_main = false;
  size_t at = 0;
  while (at < entry.size()) {
    size_t end = entry.find('\n', at);
    if (end == std::string::npos) end = entry.size();
    const std::string line = entry.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] == '[') {
      in_main = line == "[Desktop Entry]";
    } else if (in_main && line.rfind(key + "=", 0) == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return "<absent>";
}

TEST(DesktopEntryTest, BuiltFilesPassTheValidators) {
  // The files a launcher and a software centre read must raise no error and no warning
  // in the freedesktop.org validators (hints are advice, not faults).
  TempDir scratch;
  struct Case {
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {{"desktop-file-validate",
        (kBuiltBundle / "share/applications/com.quenlo.desktop.desktop").string()}},
      {{"appstreamcli", "validate", "--no-net", "--explain",
        (kBuiltBundle / "share/metainfo/com.quenlo.desktop.metainfo.xml").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front());
    auto result = quenlo::testing::run(c.argv, scratch.path());
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string said = result.out + result.err;
    EXPECT_EQ(said.find("error"), std::string::npos) << said;
    EXPECT_EQ(said.find("warning"), std::string::npos) << said;
    EXPECT_EQ(said.find("W:"), std::string::npos) << said;
    EXPECT_EQ(said.find("E:"), std::string::npos) << said;
  }
}

TEST(DesktopEntryTest, EntryNamesTheBundlesProgram) {
  // The program path is quoted and escaped as the format demands, so a launcher runs
  // exactly that file whatever characters the folder's name holds.
  struct Case {
    const char* bundle;
    const char* exec;
    const char* try_exec;
    const char* mark;
  };
  const Case cases[] = {
      {"/home/ana/Apps/quenlo", "/home/ana/Apps/quenlo/quenlo %u", "/home/ana/Apps/quenlo/quenlo",
       "/home/ana/Apps/quenlo"},
      {"/home/ana/My Apps/quenlo", "\"/home/ana/My Apps/quenlo/quenlo\" %u",
       "/home/ana/My Apps/quenlo/quenlo", "/home/ana/My Apps/quenlo"},
      {"/tmp/$HOME\"x`", "\"/tmp/\\\\$HOME\\\\\"x\\\\`/quenlo\" %u", "/tmp/$HOME\"x`/quenlo",
       "/tmp/$HOME\"x`"},
      // GLib looks for the program under its unexpanded name ("%%"): env starts it.
      {"/tmp/100%", "/usr/bin/env -C /tmp/100%% ./quenlo %u", "/tmp/100%/quenlo", "/tmp/100%"},
      {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash/quenlo\" %u", "/tmp/back\\\\slash/quenlo",
       "/tmp/back\\\\slash"},
      {"/opt/Quenlø", "/opt/Quenlø/quenlo %u", "/opt/Quenlø/quenlo", "/opt/Quenlø"},
  };
  TempDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    auto entry = desktop_entry_for_bundle(built_entry(), c.bundle);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(main_value(*entry, "Exec"), c.exec);
    EXPECT_EQ(main_value(*entry, "TryExec"), c.try_exec);
    EXPECT_EQ(main_value(*entry, "X-Quenlo-Bundle"), c.mark);
    // The program's link scheme is declared, so xdg-open hands its links to this entry.
    EXPECT_EQ(main_value(*entry, "MimeType"),
              "x-scheme-handler/" + std::string(build::kLinkScheme) + ";");
    EXPECT_TRUE(carries_bundle_mark(*entry));
    // The Quit action keeps its own command.
    EXPECT_NE(entry->find("Exec=gapplication action com.quenlo.desktop quit\n"), std::string::npos);
    // And the validator accepts what was written.
    write_file(scratch / "com.quenlo.desktop.desktop", *entry);
    auto checked = quenlo::testing::run(
        {"desktop-file-validate", (scratch / "com.quenlo.desktop.desktop").string()},
        scratch.path());
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out.find("error"), std::string::npos) << checked.out;
  }
}

// What a user's launcher does with the entry: GLib reads it (GDesktopAppInfo, through
// `gio launch`) and starts the program, here a stand-in that records how it was started.
// Every folder name a user can give starts that very file, with no argument added.
TEST(DesktopEntryTest, GLibStartsTheBundlesProgramFromAnyFolder) {
  TempDir scratch;
  const char* folders[] = {
      "plain",
      "My Apps",
      "it's",
      "say \"hi\"",
      "$HOME",
      "back`tick`",
      "100%",
      "%f %U %%",
      "a=b%",
      "back\\slash",
      "Quenlø Ünïcödé 漢字",
      "all $`\"'\\% =;&|<>*?#()~",
  };
  int n = 0;
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path bundle = scratch / std::to_string(++n) / folder;
    fs::create_directories(bundle);
    fs::copy_file(QUENLO_ARGV_RECORDER, bundle / "quenlo");
    auto entry = desktop_entry_for_bundle(built_entry(), bundle);
    ASSERT_TRUE(entry) << entry.error();
    const fs::path file = scratch / ("entry-" + std::to_string(n) + ".desktop");
    write_file(file, *entry);
    const auto launch = quenlo::testing::launch_entry(file, bundle / "quenlo", scratch.path());
    ASSERT_EQ(launch.gio.exit_code, 0) << launch.gio.err << *entry;
    const auto record = nlohmann::json::parse(launch.record, nullptr, false);
    ASSERT_TRUE(record.is_object()) << "the program did not start:\n" << *entry;
    EXPECT_EQ(record.value("exe", ""), (bundle / "quenlo").string());
    ASSERT_EQ(record["argv"].size(), 1u) << record.dump();
    // Started by its path, or from its own folder as ./quenlo.
    const fs::path started =
        fs::path(record.value("cwd", "")) / record["argv"][0].get<std::string>();
    EXPECT_EQ(started.lexically_normal(), bundle / "quenlo") << record.dump();
  }
}

TEST(DesktopEntryTest, PathsAnEntryCannotCarryAreRefused) {
  struct Case {
    std::string bundle;
  };
  const Case cases[] = {
      {"relative/quenlo"},   {"/tmp/line\nbreak"}, {"/tmp/tab\there"},
      {"/tmp/\x7f"},         {"/tmp/\xff\xfe"},    {"/tmp/\xc0\xaf"},  // an overlong "/"
      {"/tmp/\xed\xa0\x80"},                                           // a surrogate
      {"/tmp/\xe2\x82"},                                               // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_FALSE(desktop_entry_for_bundle(built_entry(), c.bundle));
  }
}

TEST(DesktopEntryTest, OnlyTheMainGroupsMarkCounts) {
  struct Case {
    const char* entry;
    bool marked;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nName=Quenlo\nX-Quenlo-Bundle=/a\n", true},
      {"[Desktop Entry]\r\nX-Quenlo-Bundle = /a\r\n", true},
      {"[Desktop Entry]\nName=Quenlo\n", false},
      {"[Desktop Entry]\nName=Quenlo\n[Desktop Action quit]\nX-Quenlo-Bundle=/a\n", false},
      {"# X-Quenlo-Bundle=/a\n[Desktop Entry]\nName=X-Quenlo-Bundle\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(carries_bundle_mark(c.entry), c.marked);
  }
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the built bundle's share/ folder under a bundle of its own.
    fs::create_directories(bundle());
    fs::copy(kBuiltBundle / "share", bundle() / "share", fs::copy_options::recursive);
  }
  fs::path bundle() const { return m_dir / "Apps/quenlo"; }
  fs::path data_home() const { return m_dir / "home/.local/share"; }
  fs::path entry() const { return data_home() / "applications/com.quenlo.desktop.desktop"; }
  fs::path icon(const std::string& folder, const char* ext = ".png") const {
    return data_home() / "icons/hicolor" / folder / "apps" /
           ("com.quenlo.desktop" + std::string(ext));
  }

  TempDir m_dir;
};

TEST_F(RegistrationTest, FirstStartWritesEntryAndIcons) {
  auto result = register_desktop_entry(bundle(), data_home());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Registration::kWritten);
  EXPECT_EQ(main_value(read_file(entry()), "Exec"), (bundle() / "quenlo").string() + " %u");
  EXPECT_EQ(main_value(read_file(entry()), "X-Quenlo-Bundle"), bundle().string());
  for (const char* size :
       {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(read_file(icon(size)),
              read_file(bundle() / "share/icons/hicolor" / size / "apps/com.quenlo.desktop.png"));
  }
  EXPECT_EQ(read_file(icon("scalable", ".svg")),
            read_file(bundle() / "share/icons/hicolor/scalable/apps/com.quenlo.desktop.svg"));
}

// The registration makes the entry the handler of the program's link scheme where
// xdg-open looks on a desktop it does not know (the folder's mimeinfo.cache), and makes
// the cache again when it has lost the entry.
TEST_F(RegistrationTest, TheEntryBecomesTheHandlerOfTheLinkScheme) {
  const std::string type = "x-scheme-handler/" + std::string(build::kLinkScheme);
  auto handler = [&] {
    return quenlo::testing::run(
        {"env", "-i", "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + data_home().string(),
         "XDG_DATA_DIRS=" + (m_dir / "none").string(),
         "XDG_CONFIG_HOME=" + (m_dir / "config").string(), "HOME=" + (m_dir / "home").string(),
         "xdg-mime", "query", "default", type},
        m_dir.path());
  };
  EXPECT_EQ(handler().out, "");
  ASSERT_TRUE(register_desktop_entry(bundle(), data_home()));
  const fs::path cache = data_home() / "applications/mimeinfo.cache";
  EXPECT_NE(read_file(cache).find(type + "=com.quenlo.desktop.desktop;"), std::string::npos)
      << read_file(cache);
  EXPECT_EQ(handler().out, "com.quenlo.desktop.desktop\n") << handler().err;

  // A cache made without the entry is made again although the entry itself is current.
  write_file(cache, "[MIME Cache]\nx-scheme-handler/other=other.desktop;\n");
  auto result = register_desktop_entry(bundle(), data_home());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Registration::kUnchanged);
  EXPECT_EQ(handler().out, "com.quenlo.desktop.desktop\n");
}

TEST_F(RegistrationTest, SecondStartWritesNothing) {
  ASSERT_TRUE(register_desktop_entry(bundle(), data_home()));
  struct stat before {};
  ASSERT_EQ(::stat(entry().c_str(), &before), 0);
  auto result = register_desktop_entry(bundle(), data_home());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Registration::kUnchanged);
  struct stat after {};
  ASSERT_EQ(::stat(entry().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the entry was replaced although it was current";
}

TEST_F(RegistrationTest, EntryFollowsAMovedOrUpdatedBundle) {
  ASSERT_TRUE(register_desktop_entry(bundle(), data_home()));
  // Moved: the entry names the new place.
  const fs::path moved = m_dir / "Elsewhere/quenlo";
  fs::create_directories(moved.parent_path());
  fs::rename(bundle(), moved);
  auto result = register_desktop_entry(moved, data_home());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Registration::kWritten);
  EXPECT_EQ(main_value(read_file(entry()), "Exec"), (moved / "quenlo").string() + " %u");
  EXPECT_EQ(main_value(read_file(entry()), "X-Quenlo-Bundle"), moved.string());
  // Updated: a new icon and a new entry text reach the user's copies.
  write_file(moved / "share/icons/hicolor/48x48/apps/com.quenlo.desktop.png", "new icon");
  std::string text = read_file(moved / "share/applications/com.quenlo.desktop.desktop");
  text.replace(text.find("Name=Quenlo"), 11, "Name=Quenlo Next");
  write_file(moved / "share/applications/com.quenlo.desktop.desktop", text);
  result = register_desktop_entry(moved, data_home());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Registration::kWritten);
  EXPECT_EQ(read_file(icon("48x48")), "new icon");
  EXPECT_EQ(main_value(read_file(entry()), "Name"), "Quenlo Next");
}

TEST_F(RegistrationTest, AnEntryWithoutTheMarkIsLeftAlone) {
  // The user's own entry (a hand-made launcher, another installer's) stays byte for byte,
  // and no icon is written beside it.
  struct Case {
    const char* name;
    std::string entry;
  };
  const Case cases[] = {
      {"hand-made", "[Desktop Entry]\nType=Application\nName=My Quenlo\nExec=/usr/local/bin/q\n"},
      {"mark only in an action",
       "[Desktop Entry]\nName=Q\nExec=q\n[Desktop Action x]\nX-Quenlo-Bundle=/a\nExec=q\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_home());
    fs::create_directories(entry().parent_path());
    write_file(entry(), c.entry);
    auto result = register_desktop_entry(bundle(), data_home());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Registration::kNotOurs);
    EXPECT_EQ(read_file(entry()), c.entry);
    EXPECT_FALSE(fs::exists(data_home() / "icons"));
  }
  // A folder in the entry's place is not ours either.
  fs::remove_all(data_home());
  fs::create_directories(entry());
  auto result = register_desktop_entry(bundle(), data_home());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Registration::kNotOurs);
}

TEST_F(RegistrationTest, ABundleWithoutAnEntryWritesNothing) {
  fs::remove(bundle() / "share/applications/com.quenlo.desktop.desktop");
  auto result = register_desktop_entry(bundle(), data_home());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("share/applications"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(entry()));
}

}  // namespace
}  // namespace quenlo::desktop
