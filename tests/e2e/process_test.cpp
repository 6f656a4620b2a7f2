// The harness's process handling, on real processes: exit statuses, environments, and
// that stopping a program stops everything it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

// The program's own lines stay, whatever GLib prefix they carry; the engine's helper
// processes' criticals and warnings, which share the stream, go.
TEST(ProgramMessages, KeepsTheProgramsLinesAndDropsTheEnginesHelpers) {
  // `text` goes in as the raw stream, `kept` is exactly what must come out, newlines included.
  struct Case {
    const char* text;
    const char* kept;
  };
  // A helper's name counts only at the start of a line, with or without a leading "** ": the last
  // case has it mid-line and stays whole. The first case also loses the blank line before the
  // helper's message.
  const Case cases[] = {
      {"", ""},
      {"\n(WebKitWebProcess:2): GLib-GObject-CRITICAL **: 03:46:01.088: g_object_ref: "
       "assertion 'G_IS_OBJECT (object)' failed\n",
       ""},
      {"** (WebKitWebProcess:2): WARNING **: 04:42:51.929: Failed to connect to atspi "
       "registry: The connection is closed\n",
       ""},
      {"(WebKitNetworkProcess:7): GLib-CRITICAL **: x\n", ""},
      {"(quenlo:12): Gtk-CRITICAL **: gtk_widget_show: assertion failed\n",
       "(quenlo:12): Gtk-CRITICAL **: gtk_widget_show: assertion failed\n"},
      {"** (quenlo:12): WARNING **: something\n(WebKitWebProcess:2): x\nQuenlo failed\n",
       "** (quenlo:12): WARNING **: something\nQuenlo failed\n"},
      {"a line that names (WebKitWebProcess:2) later\n",
       "a line that names (WebKitWebProcess:2) later\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(program_messages(c.text), c.kept);
  }
}

TEST(Process, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int status;
  };
  // Death by signal is reported the shell's way, 128 plus the signal number, so SIGTERM (15) gives
  // 143 and SIGKILL (9) gives 137. `$$` is the shell's own pid, so the spawned process itself dies
  // by the signal.
  constexpr Case kCases[] = {
      {"exit 0", 0},
      {"exit 101", 101},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    auto result = run_command({"sh", "-c", c.script});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
  }
}

TEST(Process, CapturesOutputAndSetsTheEnvironment) {
  ::setenv("QUENLO_HARNESS_DROPPED", "inherited", 1);
  // The pid in the name keeps test runs going on at the same time out of each other's files.
  fs::path out = fs::temp_directory_path() / ("quenlo-process-" + std::to_string(::getpid()));
  SpawnOptions options;
  // `${NAME-unset}` without a colon falls back only when the variable is absent; one left set but
  // empty would print nothing and fail the comparison.
  options.argv = {"sh", "-c", "echo \"$QUENLO_A|${QUENLO_HARNESS_DROPPED-unset}\"; echo oops >&2"};
  options.env_set = {{"QUENLO_A", "set"}};
  options.env_unset = {"QUENLO_HARNESS_DROPPED"};
  options.stdout_path = out.string() + ".out";
  options.stderr_path = out.string() + ".err";
  auto process = Process::spawn(options);
  ASSERT_TRUE(process) << process.error();
  // The exit comes first, so that both files are complete when they are read.
  EXPECT_EQ(process->wait(10s), 0);
  EXPECT_EQ(process->stdout_text(), "set|unset\n");
  EXPECT_EQ(process->stderr_text(), "oops\n");
  fs::remove(options.stdout_path);
  fs::remove(options.stderr_path);
}

TEST(Process, MissingProgramIsAnError) {
  SpawnOptions options;
  options.argv = {"/nonexistent/quenlo"};
  auto process = Process::spawn(options);
  // A failed exec has to surface from `spawn` itself, not as the exit status of a child.
  ASSERT_FALSE(process);
  EXPECT_NE(process.error().find("cannot run /nonexistent/quenlo"), std::string::npos)
      << process.error();
}

TEST(Process, TerminateStopsEveryDescendant) {
  // A child in the group, a child in a session of its own (as sandbox helpers make), and
  // a grandchild that ignores SIGTERM: all must be gone afterwards.
  SpawnOptions options;
  // An ignored SIGTERM stays ignored across fork and exec, so the subshell's sleep ignores it too
  // and only SIGKILL ends them. The final `wait` keeps the top shell alive as the root of the
  // tree.
  options.argv = {"sh", "-c", "sleep 300 & setsid sleep 300 & (trap '' TERM; sleep 300) & wait"};
  auto process = Process::spawn(options);
  ASSERT_TRUE(process) << process.error();
  std::vector<pid_t> tree;
  // Four is the minimum: the shell, two sleeps and the subshell, whose own sleep may be a fifth.
  // The pids are collected now because the tree cannot be walked once its root is gone.
  ASSERT_TRUE(wait_until([&] { return (tree = process->tree()).size() >= 4; }, 10s))
      << "found " << tree.size() << " processes";

  process->terminate(300ms);
  for (pid_t pid : tree) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 5s));
  }
}

TEST(Process, DestroyingTheHandleStopsTheProcess) {
  pid_t pid = -1;
  {
    SpawnOptions options;
    options.argv = {"sleep", "300"};
    auto process = Process::spawn(options);
    ASSERT_TRUE(process) << process.error();
    pid = process->pid();
    EXPECT_TRUE(process->running());
  }
  // Checked without polling: the process must be gone by the time the destructor returns.
  EXPECT_FALSE(process_alive(pid));
}

TEST(Process, CommandThatOverrunsItsTimeIsStopped) {
  auto result = run_command({"sleep", "300"}, {}, 200ms);
  ASSERT_TRUE(result) << result.error();
  // An overrun is still a result, not an error; -1 cannot be mistaken for an exit code or 128 plus
  // a signal.
  EXPECT_EQ(result->status, -1);
}

}  // namespace
}  // namespace quenlo::e2e
