#include "update/root_install.h"

#include <gtest/gtest.h>

#include <string>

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
    const std::string text = polkit_action_text(c.program);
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

TEST(RootInstallArguments, AreTheFlagTheVersionAndTheSignatureOnly) {
  EXPECT_EQ(root_install_arguments(*semver::parse("1.3.0-rc.1"), "c2ln"),
            (std::vector<std::string>{"--quenlo-install-update", "1.3.0-rc.1", "c2ln"}));
}

}  // namespace
}  // namespace quenlo::update
