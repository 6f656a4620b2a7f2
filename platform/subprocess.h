// Starting other programs, the one way the program does it. A child gets its arguments
// byte for byte (no shell ever reads them), the standard streams it is given or the null
// device, the descriptors it is given as 3, 4, ... and no other descriptor of this
// process, default handling of every signal, and a session of its own when asked.
//
// Threads: start_child on any thread. A Child belongs to one thread at a time. A child
// that is neither waited for nor killed when its Child goes is left to run and reaped by
// a thread of its own when it ends, so it never stays behind as a zombie.
// Ownership: the descriptors named in ChildOptions stay the caller's; the child gets
// copies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace quenlo::platform {

// The null device, for a standard stream.
inline constexpr int kNullDevice = -1;

struct ChildOptions {
  // The program and its arguments; argv[0] is the program's path, or with search_path
  // a name looked up in PATH.
  std::vector<std::string> argv;
  bool search_path = false;
  // The child's whole environment; nothing: this process's.
  std::optional<std::vector<std::string>> environment;
  // The child's standard streams: a descriptor of this process, or the null device.
  int input = kNullDevice;
  int output = kNullDevice;
  int errors = kNullDevice;
  // Descriptors the child gets as 3, 4, ... in this order.
  std::vector<int> passed;
  // The child's working folder; empty: this process's.
  std::filesystem::path directory;
  // A session (and process group) of its own, so that it outlives this process's
  // terminal and can be ended with its helpers.
  bool new_session = false;
};

// How a child ended.
struct ChildExit {
  bool signaled = false;
  int value = 0;  // the exit status, or the number of the signal that ended it
  bool success() const { return !signaled && value == 0; }
  // "<program> exited with status N" or "<program> was ended by signal N".
  std::string describe(std::string_view program) const {
    return std::string(program) + (signaled ? " was ended by signal " : " exited with status ") +
           std::to_string(value);
  }
};

class Child {
 public:
  Child() = default;
  Child(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return m_pid; }
  bool running() const { return m_pid > 0; }

  // Waits until the child ends.
  Result<ChildExit> wait();
  // Waits until the child ends or `deadline` passes; nothing when it still runs then.
  Result<std::optional<ChildExit>> wait_until(std::chrono::steady_clock::time_point deadline);
  // Ends the child with SIGKILL (its whole process group when it leads one) and reaps it.
  void kill_and_wait();
  // Lets the child run on; a thread of its own reaps it when it ends.
  void detach();

 private:
  pid_t m_pid = -1;
  int m_pidfd = -1;  // a descriptor that becomes readable when the child ends; -1 if none
  bool m_session_leader = false;
  friend Result<Child> start_child(const ChildOptions& options);
};

// Starts the program. A program that cannot be started at all (missing, not executable)
// is an error naming it: "cannot start <program>: <the system's reason>".
Result<Child> start_child(const ChildOptions& options);

// Starts the program, waits for it and says how it ended.
Result<ChildExit> run_child(const ChildOptions& options);

}  // namespace quenlo::platform
