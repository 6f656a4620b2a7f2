#include "update/root_install.h"

#include <gtest/gtest.h>
#include <quenlo/build_config.h>

#include <string>

#include "support/testing.h"

namespace quenlo::update {
namespace {

// The path goes into the action as XML text: a path holding markup characters must stay
// one path, not become markup (polkitd would then match no program, or another one).
TEST(PolkitAction, NamesTheProgramAsEscapedTextAndOnlyWithTheInstallerFlag) {
  struct Case {
    const char* program;
    const char* annotated;
  };
  constexpr Case cases[] = {
      {"/opt/quenlo/quenlo", "/opt/quenlo/quenlo"},
      {"/opt/a&b/<q>\"/quenlo", "/opt/a&amp;b/&lt;q&gt;&quot;/quenlo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto action = polkit_action_text(c.program);
    ASSERT_TRUE(action) << action.error();
    const std::string& text = *action;
    EXPECT_NE(text.find(std::string("<annotate key=\"org.freedesktop.policykit.exec.path\">") +
                        c.annotated + "</annotate>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<annotate key=\"org.freedesktop.policykit.exec.argv1\">"
                        "--quenlo-install-update</annotate>"),
              std::string::npos);
    EXPECT_NE(text.find("<action id=\"com.quenlo.desktop.update\">"), std::string::npos);
    EXPECT_NE(text.find("<message>Authentication is required to update Quenlo</message>"),
              std::string::npos);
  }
}

// A policy file is XML: a path that XML cannot hold as text (bytes that are not UTF-8,
// a control character, a line break among them) would make a file polkitd cannot read,
// so it is refused; every other path, markup characters, quotes, spaces and letters of
// any script included, makes a file that polkit's own document type accepts and that
// names exactly that path.
TEST(PolkitAction, APathXmlCannotHoldIsRefusedAndEveryOtherOneParses) {
  struct Case {
    const char* name;
    std::string folder;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"plain", "quenlo", nullptr},
      {"spaces", "My Apps", nullptr},
      {"markup", "a&b<c>d", nullptr},
      {"quotes", "it's \"here\"", nullptr},
      {"letters of other scripts", "Programme \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", nullptr},
      {"an emoji", "apps \xF0\x9F\x9A\x80", nullptr},
      {"a line break", "apps\nroot", "control character"},
      {"a tab", "apps\tx", "control character"},
      {"an escape", "apps\x1B[31m", "control character"},
      {"DEL", "apps\x7F", "control character"},
      {"a C1 control (NEL)", "apps\xC2\x85", "control character"},
      {"U+FFFE", "apps\xEF\xBF\xBE", "XML cannot hold"},
      {"a byte that is not UTF-8", "apps\xFF", "not UTF-8"},
      {"Latin-1 text", "caf\xE9", "not UTF-8"},
      {"an overlong slash", "a\xC0\xAF", "not UTF-8"},
      {"an encoded surrogate", "a\xED\xA0\x80", "not UTF-8"},
      {"a cut-off sequence", "a\xE2\x82", "not UTF-8"},
  };
  quenlo::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = "/opt/" + c.folder + "/quenlo";
    auto action = polkit_action_text(program);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(action.has_value()) << *action;
      EXPECT_NE(action.error().find(c.refusal), std::string::npos) << action.error();
      // The message itself is plain text: no control byte, nothing that is not UTF-8.
      for (unsigned char b : action.error()) EXPECT_GE(b, 0x20) << action.error();
      EXPECT_NE(action.error().find("\\x"), std::string::npos) << action.error();
      continue;
    }
    ASSERT_TRUE(action.has_value()) << action.error();
    const auto file = dir / "action.policy";
    quenlo::testing::write_file(file, *action);
    auto valid = quenlo::testing::run({"xmllint", "--noout", "--nonet", "--dtdvalid",
                                       "/usr/share/polkit-1/policyconfig-1.dtd", file.string()},
                                      dir.path());
    EXPECT_EQ(valid.exit_code, 0) << valid.err;
    auto named = quenlo::testing::run(
        {"xmllint", "--nonet", "--xpath",
         "string(//annotate[@key='org.freedesktop.policykit.exec.path'])", file.string()},
        dir.path());
    EXPECT_EQ(named.exit_code, 0) << named.err;
    EXPECT_EQ(named.out, program + "\n");  // xmllint ends its answer with a line break
  }
}

TEST(RootInstallArguments, AreTheFlagTheVersionAndTheSignatureOnly) {
  EXPECT_EQ(root_install_arguments(*semver::parse("1.3.0-rc.1"), "c2ln"),
            (std::vector<std::string>{"--quenlo-install-update", "1.3.0-rc.1", "c2ln"}));
}

// The rules root applies to what the platform reports on the way to its own bundle: a
// folder is root's alone when root owns it and no one else may write it; above the bundle
// a folder others may write passes only with the sticky bit; the bundle itself never.
TEST(RootRules, AcceptOnlyFoldersRootAloneMayChange) {
  using platform::ChainPlace;
  using Kind = platform::EntryStatus::Kind;
  struct Case {
    const char* name;
    ChainPlace place;
    Kind kind;
    uid_t owner;
    unsigned mode;
    bool check_parent_chain;
    const char* refusal;  // a part of the refusal, or nullptr when accepted
  };
  constexpr Case cases[] = {
      {"/ as usual", ChainPlace::kRoot, Kind::kFolder, 0, 0755, true, nullptr},
      {"/ writable by its group", ChainPlace::kRoot, Kind::kFolder, 0, 0775, true,
       "the folder / may be written by someone other than root"},
      {"/ another user's", ChainPlace::kRoot, Kind::kFolder, 1000, 0755, true, "the folder /"},
      {"/tmp, sticky", ChainPlace::kAbove, Kind::kFolder, 0, 01777, true, nullptr},
      {"a world-writable folder without the sticky bit", ChainPlace::kAbove, Kind::kFolder, 0, 0777,
       true, "the folder /opt above the bundle may be written"},
      {"another user's folder above", ChainPlace::kAbove, Kind::kFolder, 1000, 0755, true,
       "above the bundle"},
      {"another user's folder, chain not checked", ChainPlace::kAbove, Kind::kFolder, 1000, 0777,
       false, nullptr},
      {"the bundle, root's", ChainPlace::kBundle, Kind::kFolder, 0, 0755, true, nullptr},
      {"the bundle, sticky and world-writable", ChainPlace::kBundle, Kind::kFolder, 0, 01777, true,
       "the bundle /opt may be written by someone other than root"},
      {"the bundle another user's, chain not checked", ChainPlace::kBundle, Kind::kFolder, 1000,
       0755, false, "the bundle /opt"},
      {"a file where the bundle should be", ChainPlace::kBundle, Kind::kRegularFile, 0, 0755, true,
       "the bundle /opt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::EntryStatus status;
    status.kind = c.kind;
    status.owner = c.owner;
    status.mode = c.mode;
    const auto path = c.place == ChainPlace::kRoot ? std::string("/") : std::string("/opt");
    const auto refused = chain_refusal(c.place, path, status, c.check_parent_chain);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refused) << *refused;
    } else {
      ASSERT_TRUE(refused);
      EXPECT_NE(refused->find(c.refusal), std::string::npos) << *refused;
    }
  }
}

TEST(RootRules, TheProgramFileAndThePackageMustFit) {
  using Kind = platform::EntryStatus::Kind;
  struct Case {
    Kind kind;
    uid_t owner;
    unsigned mode;
    bool accepted;
  };
  constexpr Case programs[] = {
      {Kind::kRegularFile, 0, 0755, true},     {Kind::kRegularFile, 0, 04755, true},
      {Kind::kRegularFile, 0, 0775, false},    {Kind::kRegularFile, 0, 0757, false},
      {Kind::kRegularFile, 1000, 0755, false}, {Kind::kFolder, 0, 0755, false},
      {Kind::kOther, 0, 0755, false},
  };
  for (const auto& c : programs) {
    SCOPED_TRACE(c.mode);
    platform::EntryStatus status;
    status.kind = c.kind;
    status.owner = c.owner;
    status.mode = c.mode;
    EXPECT_EQ(program_root_alone(status), c.accepted);
  }
  const auto cap = static_cast<int64_t>(build::kMaxPackageBytes);
  EXPECT_FALSE(package_size_fits(0));
  EXPECT_FALSE(package_size_fits(-1));
  EXPECT_TRUE(package_size_fits(1));
  EXPECT_TRUE(package_size_fits(cap));
  EXPECT_FALSE(package_size_fits(cap + 1));
}

// Only a bundle marked "self" takes an update, and only a newer version than its own.
TEST(RootRules, OnlyANewerVersionInstallsIntoABundleMarkedSelf) {
  struct Case {
    const char* installed;
    UpdatedBy updates;
    const char* announced;
    const char* refusal;
  };
  constexpr Case cases[] = {
      {"1.2.0", UpdatedBy::kSelf, "1.3.0", nullptr},
      {"1.2.0", UpdatedBy::kSelf, "1.2.1-rc.1", nullptr},
      {"1.2.0", UpdatedBy::kSelf, "1.2.0", "version 1.2.0 is not newer than the installed 1.2.0"},
      {"1.2.0", UpdatedBy::kSelf, "1.2.0-rc.1", "is not newer"},
      {"1.2.0", UpdatedBy::kSelf, "1.1.9", "version 1.1.9 is not newer"},
      {"1.2.0", UpdatedBy::kPackageManager, "1.3.0",
       "the bundle at /opt/quenlo is updated by its package manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " -> " + c.announced);
    BundleMarker marker;
    marker.version = *semver::parse(c.installed);
    marker.updates = c.updates;
    const auto refused = update_refusal(marker, "/opt/quenlo", *semver::parse(c.announced));
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refused) << *refused;
    } else {
      ASSERT_TRUE(refused);
      EXPECT_NE(refused->find(c.refusal), std::string::npos) << *refused;
    }
  }
}

}  // namespace
}  // namespace quenlo::update
