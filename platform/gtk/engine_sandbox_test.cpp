// The decision whether the engine's sandbox can start, with stand-ins for bubblewrap:
// missing, not runnable, refusing (with a message, silently, by a signal), flooding its
// error output, writing bytes that are not text, never finishing, and one that checks it
// was asked for what the engine's launch needs. And the machine's own bubblewrap, which
// must work where the tests run.
#include "platform/gtk/engine_sandbox.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace quenlo::platform::gtk::engine_sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineSandboxProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quenlo-sandbox-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // A file `name` in the test's folder holding `text`, with `mode`; its path.
  std::string file(const std::string& name, const std::string& text, fs::perms mode) {
    const fs::path path = m_dir / name;
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path.string();
  }
  std::string script(const std::string& name, const std::string& body) {
    return file(name, "#!/bin/sh\n" + body, fs::perms(0755));
  }

  fs::path m_dir;
};

// The stand-in checks its arguments and the seccomp program it is handed: the PID,
// network, UTS and IPC namespaces, /proc and /dev of their own, and one BPF instruction
// (8 bytes) on descriptor 3.
constexpr char kChecksItsArguments[] =
    "args=\" $* \"\n"
    "for want in ' --unshare-pid ' ' --unshare-net ' ' --unshare-uts ' ' --unshare-ipc ' \\\n"
    "    ' --proc /proc ' ' --dev /dev ' ' --die-with-parent ' ' --seccomp 3 '; do\n"
    "  case \"$args\" in *\"$want\"*) ;; *) echo \"missing$want\" >&2; exit 1;; esac\n"
    "done\n"
    "size=$(wc -c <&3)\n"
    "[ \"$size\" -eq 8 ] || { echo \"seccomp program of $size bytes\" >&2; exit 1; }\n"
    "exit 0\n";

TEST_F(EngineSandboxProbe, DecidesFromTheEnvironmentTheHelpersAndTheTrial) {
  const std::string proxy = script("xdg-dbus-proxy", "exit 0\n");
  struct Case {
    const char* name;
    std::string bwrap;  // the stand-in's path
    std::string dbus_proxy;
    bool disabled = false;
    bool flatpak = false;
    bool snap = false;
    bool sandboxed;
    std::string reason;
  };
  const Case cases[] = {
      {"asked for what the engine needs", script("checking", kChecksItsArguments), proxy, false,
       false, false, true, ""},
      {"the engine's variable", script("unused", "exit 0\n"), proxy, true, false, false, false,
       "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"},
      {"Flatpak sandboxes without bubblewrap", (m_dir / "none").string(), proxy, false, true, false,
       true, ""},
      {"Snap", script("snapped", "exit 0\n"), proxy, false, false, true, false,
       "under Snap the engine leaves pages to Snap's confinement"},
      {"no bubblewrap", (m_dir / "none").string(), proxy, false, false, false, false,
       (m_dir / "none").string() +
           " cannot be run (No such file or directory; install bubblewrap)"},
      {"bubblewrap not runnable", file("plain", "#!/bin/sh\nexit 0\n", fs::perms(0644)), proxy,
       false, false, false, false,
       (m_dir / "plain").string() + " cannot be run (Permission denied; install bubblewrap)"},
      {"no D-Bus proxy", script("fine", "exit 0\n"), (m_dir / "no-proxy").string(), false, false,
       false, false,
       (m_dir / "no-proxy").string() + " cannot be run (No such file or directory; install "
                                       "xdg-dbus-proxy)"},
      {"refused with a message",
       script("refusing",
              "echo >&2\n"
              "echo 'bwrap: setting up uid map: Permission denied' >&2\n"
              "echo 'second line' >&2\nexit 1\n"),
       proxy, false, false, false, false, "bwrap: setting up uid map: Permission denied"},
      {"refused silently", script("silent", "exit 3\n"), proxy, false, false, false, false,
       "bubblewrap exited with status 3"},
      {"ended by a signal", script("killed", "kill -9 $$\n"), proxy, false, false, false, false,
       "bubblewrap was ended by signal 9"},
      {"bytes that are not text",
       script("binary", "printf 'bwrap: \\033[31m\\377\\tx\\n' >&2\nexit 1\n"), proxy, false, false,
       false, false, "bwrap: ?[31m??x"},
      {"never finishes", script("hanging", "exec sleep 60\n"), proxy, false, false, false, false,
       "bubblewrap did not finish its trial within 300 ms"},
      {"finishes but leaves a child holding its errors", script("lingering", "sleep 5 &\nexit 0\n"),
       proxy, false, false, false, false, "bubblewrap did not finish its trial within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    inputs.bwrap = c.bwrap;
    inputs.dbus_proxy = c.dbus_proxy;
    inputs.disabled_by_environment = c.disabled;
    inputs.in_flatpak = c.flatpak;
    inputs.in_snap = c.snap;
    inputs.deadline = 300ms;
    const Verdict verdict = probe(inputs);
    EXPECT_EQ(verdict.sandboxed, c.sandboxed) << verdict.reason;
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

// A stand-in that writes a megabyte of errors before refusing neither blocks on a full
// pipe nor makes the reason long: About gets one line of at most 200 characters.
TEST_F(EngineSandboxProbe, AFloodOfErrorsGivesOneShortLine) {
  Inputs inputs;
  inputs.bwrap = script("flooding", "head -c 1048576 /dev/zero | tr '\\0' 'x' >&2\nexit 1\n");
  inputs.dbus_proxy = script("proxy", "exit 0\n");
  inputs.deadline = 10s;
  const Verdict verdict = probe(inputs);
  EXPECT_FALSE(verdict.sandboxed);
  EXPECT_EQ(verdict.reason, std::string(200, 'x'));
}

// The engine's switch read as the engine reads it (measured with WebKitGTK 2.50: the
// sandbox was off for "1", "yes" and the empty value, on for "0").
TEST(EngineSandbox, TheEnginesSwitchIsReadAsTheEngineReadsIt) {
  struct Case {
    const char* value;  // null: not set
    bool disabled;
  };
  constexpr Case kCases[] = {
      {nullptr, false}, {"0", false}, {"1", true}, {"yes", true}, {"", true},
  };
  const char* before = getenv(kDisableVariable);
  const std::string saved = before != nullptr ? before : "";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + "\"" : "not set");
    if (c.value != nullptr) {
      setenv(kDisableVariable, c.value, 1);
    } else {
      unsetenv(kDisableVariable);
    }
    EXPECT_EQ(Inputs::from_process().disabled_by_environment, c.disabled);
  }
  if (before != nullptr) {
    setenv(kDisableVariable, saved.c_str(), 1);
  } else {
    unsetenv(kDisableVariable);
  }
}

// Where the tests run, the engine's own bubblewrap and D-Bus proxy work: the sandbox is
// on in every end-to-end test.
TEST(EngineSandbox, TheMachinesBubblewrapCanStartTheSandbox) {
  Inputs inputs = Inputs::from_process();
  inputs.disabled_by_environment = false;
  const Verdict verdict = probe(inputs);
  EXPECT_TRUE(verdict.sandboxed) << verdict.reason;
  EXPECT_EQ(verdict.reason, "");
}

// And so do they for a user who is not root, where bubblewrap needs the kernel's
// unprivileged user namespaces: the trial made by a child that has become nobody.
TEST(EngineSandbox, TheMachinesBubblewrapCanStartTheSandboxForAnUnprivilegedUser) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    Inputs inputs = Inputs::from_process();
    inputs.disabled_by_environment = false;
    const Verdict verdict = probe(inputs);
    (void)!write(ends[1], verdict.reason.data(), verdict.reason.size());
    _exit(verdict.sandboxed ? 0 : 1);
  }
  close(ends[1]);
  std::string reason;
  char buffer[256];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, n);
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "the child could not become nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << reason;
  EXPECT_EQ(reason, "");
}

}  // namespace
}  // namespace quenlo::platform::gtk::engine_sandbox
