// Real children (sh) report what they were given: descriptors, streams, environment,
// signal state; and how they end.
#include "platform/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"

namespace quenlo::platform {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end, numbered 20 or above, holds `text` and whose write end is closed.
UniqueFd pipe_holding(const std::string& text) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  (void)!write(ends[1], text.data(), text.size());
  close(ends[1]);
  UniqueFd low(ends[0]);
  return UniqueFd(fcntl(low.get(), F_DUPFD_CLOEXEC, 20));
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// Runs `script` with sh, its standard output read back.
struct Ran {
  Result<ChildExit> exit;
  std::string output;
};
Ran run_script(const std::string& script, ChildOptions options = {}) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  UniqueFd reader(out[0]);
  options.argv = {"/bin/sh", "-c", script};
  options.output = out[1];
  auto child = start_child(options);
  close(out[1]);
  if (!child) return {tl::unexpected(child.error()), ""};
  std::string output = read_to_end(reader.get());
  return {child->wait(), output};
}

// The state of process `pid`: its letter in /proc (Z for a zombie), or nothing once gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= text.size() ? '\0'
                                                                            : text[close_paren + 2];
}

// Descriptors handed over at the very numbers they are to get, in the opposite order
// (the one at 4 is to become 3, the one at 3 to become 4), arrive in order; a descriptor
// this process left without close-on-exec does not arrive at all.
TEST(Subprocess, PassedDescriptorsArriveInOrderAndNoOtherLeaks) {
  UniqueFd saved3(fcntl(3, F_DUPFD_CLOEXEC, 100));
  UniqueFd saved4(fcntl(4, F_DUPFD_CLOEXEC, 100));
  UniqueFd first = pipe_holding("first");
  UniqueFd second = pipe_holding("second");
  ASSERT_EQ(dup3(first.get(), 4, O_CLOEXEC), 4);
  ASSERT_EQ(dup3(second.get(), 3, O_CLOEXEC), 3);
  constexpr int kLeaked = 47;
  ASSERT_EQ(dup2(first.get(), kLeaked), kLeaked);  // no close-on-exec

  ChildOptions options;
  options.passed = {4, 3};
  const Ran ran = run_script(
      "cat <&3; echo; cat <&4; echo; [ -e /proc/self/fd/47 ] && echo leaked; "
      "[ -e /proc/self/fd/5 ] && echo five; readlink /proc/self/fd/0 /proc/self/fd/2",
      options);
  close(kLeaked);
  for (auto [fd, saved] : {std::pair{3, &saved3}, std::pair{4, &saved4}}) {
    if (saved->valid()) {
      dup3(saved->get(), fd, O_CLOEXEC);
    } else {
      close(fd);
    }
  }
  ASSERT_TRUE(ran.exit.has_value()) << ran.exit.error().message;
  EXPECT_EQ(ran.output, "first\nsecond\n/dev/null\n/dev/null\n");
}

// The environment is the one given, and no signal is ignored or blocked in the child
// whatever this process does (the web engine ignores SIGPIPE). The C library's own
// real-time signals (32 and 33) are left aside.
TEST(Subprocess, EnvironmentAndSignalStateAreTheChildsOwn) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  ChildOptions options;
  options.environment = std::vector<std::string>{"GREETING=a b $(x)", "PATH=/usr/bin:/bin"};
  const Ran ran = run_script(
      "echo \"$GREETING|$HOME\"; for f in SigBlk SigIgn; do "
      "v=$(grep \"^$f\" /proc/self/status | cut -f2); echo \"$f $((0x$v & 0x7fffffff))\"; done",
      options);
  sigaction(SIGPIPE, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(ran.exit.has_value());
  // Signals 1 to 31.
  EXPECT_EQ(ran.output, "a b $(x)|\nSigBlk 0\nSigIgn 0\n");
}

TEST(Subprocess, HowChildrenEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool starts;
    ChildExit exit;
    std::string error;  // part of the message when it cannot start
  };
  const Case cases[] = {
      {"success", {"/bin/sh", "-c", "exit 0"}, true, {false, 0}, ""},
      {"status", {"/bin/sh", "-c", "exit 3"}, true, {false, 3}, ""},
      {"signal", {"/bin/sh", "-c", "kill -9 $$"}, true, {true, 9}, ""},
      {"missing", {"/nonexistent/quenlo"}, false, {}, "cannot start /nonexistent/quenlo: No such"},
      {"not a program", {"/etc/hostname"}, false, {}, "cannot start /etc/hostname: "},
      {"no name", {}, false, {}, "cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.argv = c.argv;
    auto ended = run_child(options);
    ASSERT_EQ(ended.has_value(), c.starts);
    if (c.starts) {
      EXPECT_EQ(ended->signaled, c.exit.signaled);
      EXPECT_EQ(ended->value, c.exit.value);
    } else {
      EXPECT_NE(ended.error().message.find(c.error), std::string::npos) << ended.error().message;
    }
  }
}

// A child still running at the deadline is reported so and keeps running; killing a
// session leader ends its helpers too; a child left behind is reaped, not a zombie.
TEST(Subprocess, DeadlinesKillingAndChildrenLeftBehind) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  UniqueFd reader(out[0]);
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
  options.output = out[1];
  options.new_session = true;
  auto child = start_child(options);
  close(out[1]);
  ASSERT_TRUE(child.has_value());
  std::string line;
  for (char c; read(reader.get(), &c, 1) == 1 && c != '\n';) line += c;
  const pid_t helper = std::stoi(line);
  auto waited = child->wait_until(std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());
  EXPECT_TRUE(child->running());
  child->kill_and_wait();
  EXPECT_FALSE(child->running());
  // The helper, a child of the killed shell, was killed with it (gone, or a zombie until
  // whoever adopted it reaps it).
  const auto gone = [](pid_t pid) {
    const char state = process_state(pid);
    return state == '\0' || state == 'Z';
  };
  for (int i = 0; i < 200 && !gone(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(helper));

  pid_t left_behind = -1;
  {
    ChildOptions quick;
    quick.argv = {"/bin/sh", "-c", "exit 0"};
    auto started = start_child(quick);
    ASSERT_TRUE(started.has_value());
    left_behind = started->pid();
  }
  for (int i = 0; i < 500 && process_state(left_behind) != '\0'; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(process_state(left_behind), '\0') << "a child left behind stayed a zombie";

  ChildOptions done;
  done.argv = {"/bin/sh", "-c", "exit 5"};
  auto finished = start_child(done);
  ASSERT_TRUE(finished.has_value());
  auto ended = finished->wait_until(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->value, 5);
}

}  // namespace
}  // namespace quenlo::platform
