#include "update/root_install.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quenlo::update
