#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/privileged.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

class PrivilegedRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quenlo-runner-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  // A stand-in for pkexec: a launcher that ends with `code` without running anything, the
  // way pkexec does when the password prompt is dismissed.
  fs::path fake_launcher(int code) {
    fs::path p = m_dir / ("launcher-" + std::to_string(code));
    std::ofstream(p) << "#!/bin/sh\nexit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path m_dir;
};

TEST_F(PrivilegedRunnerTest, RunsTheScriptTextUnchangedThroughTheShell) {
  // Quotes, dollars and a newline reach /bin/sh as one argument, not re-split by anyone.
  const fs::path out = m_dir / "it's $HOME";
  const std::string script = "printf '%s' \"a b\"'c' > '" + m_dir.string() + "/it'\\''s $HOME'";
  auto runner = make_privileged_runner({});
  ASSERT_TRUE(runner->run_as_admin({"/bin/sh", {"-c", script}}).has_value());
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "a bc");
}

TEST_F(PrivilegedRunnerTest, OutcomesOfLauncherAndScript) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    std::string script;
    bool ok;
    std::string message_part;
  };
  const Case cases[] = {
      {"script exits 0", {}, "true", true, ""},
      {"script exits 1", {}, "exit 1", false, "exit status 1"},
      {"script killed", {}, "kill -9 $$", false, "signal 9"},
      // Without a launcher, 126 and 127 are the script's own codes, not a prompt.
      {"script exits 127", {}, "exit 127", false, "exit status 127"},
      {"prompt dismissed", {fake_launcher(126).string()}, "true", false, "cancelled"},
      {"not authorized", {fake_launcher(127).string()}, "true", false, "cancelled"},
      {"launcher fails otherwise", {fake_launcher(3).string()}, "true", false, "exit status 3"},
      {"launcher missing", {"quenlo-no-such-launcher"}, "true", false, "cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = make_privileged_runner(c.launcher)->run_as_admin({"/bin/sh", {"-c", c.script}});
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok && !result) {
      EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
          << result.error().message;
    }
  }
}

// Paths and arguments go to the program as they are: each must reach it unchanged, never
// read as shell syntax.
TEST_F(PrivilegedRunnerTest, ArgumentsReachTheProgramByteForByte) {
  const std::string cases[] = {
      "",      "plain", "it's",       "''",         "a b\tc\nd", "$(touch /x) `id` $HOME",
      "\\'\\", "-rf",   "\"quoted\"", "semi;colon", "*?[a]",     "\xff\xfe not utf-8",
  };
  const fs::path program = m_dir / "write it's $1";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$2\"\n";
  fs::permissions(program, fs::perms::owner_all);
  const fs::path out = m_dir / "out";
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    fs::remove(out);
    ASSERT_TRUE(make_privileged_runner({})->run_as_admin({program, {text, out.string()}}));
    std::ifstream in(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, text);
  }
}

// The administrator's prompt names what it approves: pkexec is handed the program itself
// and its arguments, never a shell with a command text (which made the prompt read
// "Authentication is needed to run `/bin/sh' as the super user"). The package reaches the
// program as its standard input.
TEST_F(PrivilegedRunnerTest, LauncherGetsTheProgramItselfAndTheInputAsStandardInput) {
  const fs::path seen = m_dir / "launcher-argv";
  const fs::path launcher = m_dir / "pkexec";
  // A stand-in for pkexec that records its arguments, then runs them as pkexec does.
  std::ofstream(launcher) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string()
                          << "'\nexec \"$@\"\n";
  fs::permissions(launcher, fs::perms::owner_all);
  const fs::path program = m_dir / "quenlo";
  const fs::path out = m_dir / "input";
  std::ofstream(program) << "#!/bin/sh\ncat > '" << out.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  const fs::path package = m_dir / "package";
  std::ofstream(package) << "package bytes";
  const int input = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  auto result = make_privileged_runner({launcher.string()})
                    ->run_as_admin({program, {"--quenlo-install-update", "1.3.0", "c2ln"}, input});
  close(input);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  std::ifstream in(seen);
  std::string argv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(argv, program.string() + "\n--quenlo-install-update\n1.3.0\nc2ln\n");
  std::ifstream got_in(out);
  std::string got((std::istreambuf_iterator<char>(got_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "package bytes");
  // The Linux runner may run anywhere: the update thread calls it, not the main thread.
  EXPECT_FALSE(make_privileged_runner()->needs_main_thread());
}

TEST(QuoteForShell, Examples) {
  EXPECT_EQ(quote_for_shell(""), "''");
  EXPECT_EQ(quote_for_shell("/Applications/Quenlo.app"), "'/Applications/Quenlo.app'");
  EXPECT_EQ(quote_for_shell("it's"), "'it'\\''s'");
}

TEST(QuoteForAppleScript, BackslashesDoubledBeforeQuotesEscaped) {
  struct Case {
    std::string_view in, out;
  };
  constexpr Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      // A backslash before a quote: doubling first, so the quote's own escape is not doubled.
      {R"(\")", R"("\\\"")"},
      {R"('x' 'y')", R"("'x' 'y'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_for_applescript(c.in), c.out);
  }
}

TEST(AppleScriptFor, RunsTheShellCommandWithAdministratorPrivileges) {
  EXPECT_EQ(applescript_for("echo \"hi\""),
            R"(do shell script "echo \"hi\"" with administrator privileges)");
}

}  // namespace
}  // namespace quenlo::platform
