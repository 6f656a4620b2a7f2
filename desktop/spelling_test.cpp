/*
 * Runs spelling_languages() over a table of made-up environments and compares the whole list,
 * order included.
 */
#include "desktop/spelling.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quenlo::desktop {
namespace {

TEST(SpellingLanguages, FollowTheMessagesLocale) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
  };
  // In the junk row, the first entry is empty once cut at its leading dot, "x" is too short and
  // the third too long; LANG then repeats "en_US", which is kept once. In the last row "aa" to
  // "dd" fill the list, so LANG's own "en_US" no longer fits.
  const Case cases[] = {
      {"LANG alone", {{"LANG", "en_US.UTF-8"}}, {"en_US"}},
      {"LC_MESSAGES before LANG",
       {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}},
       {"de_DE"}},
      {"LC_ALL before both",
       {{"LANG", "en_US"}, {"LC_MESSAGES", "de_DE"}, {"LC_ALL", "fr_FR"}},
       {"fr_FR"}},
      {"LANGUAGE's list first",
       {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "de_CH:de:en_US"}},
       {"de_CH", "de", "en_US"}},
      {"modifier dropped", {{"LANG", "ca_ES.UTF-8@valencia"}}, {"ca_ES"}},
      // gettext ignores LANGUAGE in the C locale; so does spell checking.
      {"C locale", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, {}},
      {"POSIX", {{"LC_ALL", "POSIX"}}, {}},
      {"nothing set", {}, {}},
      {"empty values skipped", {{"LC_ALL", ""}, {"LANG", "pt_BR.UTF-8"}}, {"pt_BR"}},
      {"junk dropped",
       {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "../../etc:x:toolonglanguage:en_US"}},
       {"en_US"}},
      {"at most four",
       {{"LANG", "en_US"}, {"LANGUAGE", "aa:bb:cc:dd:ee:ff"}},
       {"aa", "bb", "cc", "dd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto getenv = [&](const char* name) -> const char* {
      auto found = c.env.find(name);
      // A name missing from the map gives null, like an unset variable, while one stored as ""
      // stays set but empty.
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(spelling_languages(getenv), c.languages);
  }
}

}  // namespace
}  // namespace quenlo::desktop
