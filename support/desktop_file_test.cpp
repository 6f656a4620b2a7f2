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

}  // namespace
}  // namespace quenlo::desktop_file
