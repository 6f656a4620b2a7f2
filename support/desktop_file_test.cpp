#include "support/desktop_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlo::desktop_file {
namespace {

// The program reads its own marks and the session's switches back with this: a key read
// from the wrong group, or the first of two values where GLib takes the last, shows Start
// at Login on while the session has it off.
TEST(MainGroupValue, ReadsTheMainGroupAsGLibDoes) {
  struct Case {
    const char* entry;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nName=Quenlo\n", "Name", "Quenlo"},
      {"[Desktop Entry]\r\nName = Quenlo\r\n", "Name", "Quenlo"},
      {"[Desktop Entry]\nHidden=false\nHidden=true\n", "Hidden", "true"},
      {"[Desktop Entry]\nName=A\n[Desktop Action quit]\nHidden=true\n", "Hidden", std::nullopt},
      {"# Hidden=true\n[Desktop Entry]\nName=Hidden=true\n", "Hidden", std::nullopt},
      {"[Desktop Entry]\nName[de]=Q\n", "Name", std::nullopt},
      {"Hidden=true\n", "Hidden", std::nullopt},
      {"", "Name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto value = main_group_value(c.entry, c.key);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value);
  }
}

// Arguments after the program are quoted like the program's path.
TEST(ExecValue, QuotesEachPart) {
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/quenlo/quenlo", {"--hidden"}, "/opt/quenlo/quenlo --hidden"},
      {"/opt/my apps/quenlo",
       {"--hidden", "a b", ""},
       "\"/opt/my apps/quenlo\" --hidden \"a b\" \"\""},
      {"/opt/100%/quenlo", {"50%"}, "/usr/bin/env -C /opt/100%% ./quenlo 50%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto exec = exec_value(c.program, c.arguments);
    ASSERT_TRUE(exec) << exec.error();
    EXPECT_EQ(*exec, c.exec);
  }
  EXPECT_FALSE(exec_value("/opt/quenlo/quenlo", {"line\nbreak"}));
  EXPECT_FALSE(exec_value("quenlo"));
}

// The program's own entries are written key by key, in order, under the one main group.
TEST(EntryText, WritesTheKeysInOrderUnderTheMainGroup) {
  EXPECT_EQ(entry_text({}), "[Desktop Entry]\n");
  EXPECT_EQ(entry_text({{"Type", "Application"}, {"Name", "Q\\\\uenlo"}, {"X-Mark", "true"}}),
            "[Desktop Entry]\nType=Application\nName=Q\\\\uenlo\nX-Mark=true\n");
}

// An entry shipped with the program is made to start another copy of it: only the main
// group's Exec and TryExec change, the URL the launcher hands over stays, and the mark is
// the main group's first key, however many the text had (one from another group stays).
TEST(EntryForProgram, ReplacesTheProgramOfTheMainGroupOnly) {
  struct Case {
    const char* name;
    const char* entry;
    std::optional<std::string> mark;
    std::optional<std::string> expected;  // nothing: refused
  };
  const Case cases[] = {
      {"the URL field code stays", "[Desktop Entry]\nName=Q\nExec=quenlo %u\nTryExec=quenlo\n",
       std::nullopt,
       "[Desktop Entry]\nName=Q\nExec=\"/opt/my apps/quenlo\" %u\nTryExec=/opt/my apps/quenlo\n"},
      {"no field code, and a %U elsewhere in the value is no field code",
       "[Desktop Entry]\nExec=quenlo --x=%Uy\n", std::nullopt,
       "[Desktop Entry]\nExec=\"/opt/my apps/quenlo\"\n"},
      {"the mark first, old marks dropped",
       "[Desktop Entry]\nX-Mark=/old\nName=Q\nX-Mark=/older\nExec=q %U\n", "/opt/b",
       "[Desktop Entry]\nX-Mark=/opt/b\nName=Q\nExec=\"/opt/my apps/quenlo\" %U\n"},
      {"a mark dropped even when none is written", "[Desktop Entry]\nX-Mark=/old\nName=Q\n",
       std::nullopt, "[Desktop Entry]\nName=Q\n"},
      {"other groups untouched",
       "# c\n[Desktop Entry]\nExec=q\n[Desktop Action new]\nExec=q --new\nX-Mark=k\n", "/b",
       "# c\n[Desktop Entry]\nX-Mark=/b\nExec=\"/opt/my apps/quenlo\"\n[Desktop Action "
       "new]\nExec=q --new\nX-Mark=k\n"},
      {"no main group", "[Desktop Action new]\nExec=q\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = entry_for_program(c.entry, "/opt/my apps/quenlo", "X-Mark", c.mark);
    if (!c.expected) {
      EXPECT_FALSE(entry);
    } else {
      ASSERT_TRUE(entry) << entry.error();
      EXPECT_EQ(*entry, *c.expected);
    }
  }
  EXPECT_FALSE(entry_for_program("[Desktop Entry]\nExec=q\n", "quenlo"));
}

}  // namespace
}  // namespace quenlo::desktop_file
