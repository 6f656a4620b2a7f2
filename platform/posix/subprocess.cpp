// Children started with posix_spawn, which reports a program that cannot be executed as
// an error of the call itself; waited for through a pidfd where the kernel has them.
#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"

extern char** environ;

namespace quenlo::platform {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

ChildExit exit_of(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

// Reaps `pid`, blocking or not; nothing while it still runs (only when not blocking).
Result<std::optional<ChildExit>> reap(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    const pid_t waited = waitpid(pid, &status, block ? 0 : WNOHANG);
    if (waited == pid) return std::optional<ChildExit>(exit_of(status));
    if (waited == 0) return std::optional<ChildExit>();
    if (errno != EINTR)
      return fail("cannot wait for process " + std::to_string(pid) + ": " + errno_text(errno));
  }
}

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    m_actions_ok = posix_spawn_file_actions_init(&m_actions) == 0;
    m_attr_ok = posix_spawnattr_init(&m_attr) == 0;
  }
  ~SpawnSetup() {
    if (m_actions_ok) posix_spawn_file_actions_destroy(&m_actions);
    if (m_attr_ok) posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 on success, otherwise an errno value. `copies` are the caller's descriptors copied
  // above every number the child is given (-1 for the null device): standard input,
  // output and errors, then the passed ones.
  int prepare(const std::vector<UniqueFd>& copies, const std::filesystem::path& directory,
              bool new_session) {
    if (!m_actions_ok || !m_attr_ok) return ENOMEM;
    for (int target = 0; target < static_cast<int>(copies.size()); ++target) {
      const int source = copies[static_cast<size_t>(target)].get();
      int rc = 0;
      if (source >= 0) {
        rc = posix_spawn_file_actions_adddup2(&m_actions, source, target);
      } else if (target <= STDERR_FILENO) {
        rc = posix_spawn_file_actions_addopen(&m_actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
      }
      if (rc != 0) return rc;
    }
    if (int rc =
            posix_spawn_file_actions_addclosefrom_np(&m_actions, static_cast<int>(copies.size())))
      return rc;
    if (!directory.empty()) {
      if (int rc = posix_spawn_file_actions_addchdir_np(&m_actions, directory.c_str())) return rc;
    }
    // The child starts from a clean signal state: the web engine ignores SIGPIPE in this
    // process, and an inherited ignore or mask would change how the child behaves.
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&m_attr, &empty)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&m_attr, &all)) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    return posix_spawnattr_setflags(&m_attr, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &m_actions; }
  const posix_spawnattr_t* attr() const { return &m_attr; }

 private:
  posix_spawn_file_actions_t m_actions{};
  posix_spawnattr_t m_attr{};
  bool m_actions_ok = false;
  bool m_attr_ok = false;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_session_leader(other.m_session_leader) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    detach();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::exchange(other.m_pidfd, -1);
    m_session_leader = other.m_session_leader;
  }
  return *this;
}

Child::~Child() { detach(); }

Result<ChildExit> Child::wait() {
  if (m_pid <= 0) return fail("no process to wait for");
  auto reaped = reap(m_pid, true);
  if (!reaped) return tl::unexpected(reaped.error());
  m_pid = -1;
  if (m_pidfd >= 0) close(std::exchange(m_pidfd, -1));
  return **reaped;
}

Result<std::optional<ChildExit>> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (m_pid <= 0) return fail("no process to wait for");
  for (;;) {
    auto reaped = reap(m_pid, false);
    if (!reaped) return reaped;
    if (*reaped) {
      m_pid = -1;
      if (m_pidfd >= 0) close(std::exchange(m_pidfd, -1));
      return reaped;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::optional<ChildExit>();
    if (m_pidfd >= 0) {
      pollfd p{m_pidfd, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (r < 0 && errno != EINTR)
        return fail(std::string("cannot wait for process: ") + errno_text(errno));
    } else {
      // Without a pidfd: look again every few milliseconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
    }
  }
}

void Child::kill_and_wait() {
  if (m_pid <= 0) return;
  if (m_session_leader) (void)kill(-m_pid, SIGKILL);
  (void)kill(m_pid, SIGKILL);
  (void)wait();
}

void Child::detach() {
  if (m_pidfd >= 0) close(std::exchange(m_pidfd, -1));
  if (m_pid <= 0) return;
  const pid_t pid = std::exchange(m_pid, -1);
  try {
    std::thread([pid] { (void)reap(pid, true); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this process ends.
  }
}

Result<Child> start_child(const ChildOptions& options) {
  if (options.argv.empty()) return fail("cannot start a program without a name");
  const std::string& program = options.argv.front();
  const auto failure = [&](int error) {
    return fail("cannot start " + program + ": " + errno_text(error));
  };
  // Every descriptor the child gets is first copied above the numbers it is given, so
  // that handing one to its number never overwrites another before it is handed on.
  const int lowest = 3 + static_cast<int>(options.passed.size());
  std::vector<UniqueFd> copies;
  copies.reserve(static_cast<size_t>(lowest));
  for (int fd : {options.input, options.output, options.errors}) {
    // A standard stream of this process that is closed is the null device for the child.
    UniqueFd copy(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, lowest) : -1);
    if (fd >= 0 && !copy.valid() && errno != EBADF) return failure(errno);
    copies.push_back(std::move(copy));
  }
  for (int fd : options.passed) {
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, lowest));
    if (!copy.valid()) return failure(errno);
    copies.push_back(std::move(copy));
  }
  SpawnSetup setup;
  if (int rc = setup.prepare(copies, options.directory, options.new_session)) return failure(rc);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (options.environment) {
    env = *options.environment;
    envp = pointers(env);
  }
  char** environment = options.environment ? envp.data() : environ;
  pid_t pid = -1;
  const int rc = options.search_path ? posix_spawnp(&pid, program.c_str(), setup.actions(),
                                                    setup.attr(), argv.data(), environment)
                                     : posix_spawn(&pid, program.c_str(), setup.actions(),
                                                   setup.attr(), argv.data(), environment);
  if (rc != 0) return failure(rc);
  Child child(pid, open_pidfd(pid));
  child.m_session_leader = options.new_session;
  return child;
}

Result<ChildExit> run_child(const ChildOptions& options) {
  auto child = start_child(options);
  if (!child) return tl::unexpected(child.error());
  return child->wait();
}

}  // namespace quenlo::platform
