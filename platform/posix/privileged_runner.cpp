// The Linux privileged runner: pkexec (polkit) runs the program itself as root, with its
// arguments as they are, after the session's authentication agent has asked for an
// administrator's password. No shell is involved: the prompt names the program (or the
// program's polkit action), never "/bin/sh", and no argument is ever read as shell syntax.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/privileged.h"

extern char** environ;

namespace quenlo::platform {
namespace {

class PkexecRunner final : public PrivilegedRunner {
 public:
  explicit PkexecRunner(std::vector<std::string> launcher) : m_launcher(std::move(launcher)) {}

  Status run_as_admin(const PrivilegedCommand& command) override {
    std::vector<std::string> argv = m_launcher;
    argv.push_back(command.program.string());
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    // Standard input is the command's input or nothing; the password prompt belongs to the
    // session's agent. pkexec passes the three standard descriptors on and closes the rest.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (command.input >= 0) {
      posix_spawn_file_actions_adddup2(&actions, command.input, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // Default signal handling in the child, whatever the program set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR)
        return fail(std::string("cannot wait for the install script: ") + std::strerror(errno));
    }
    if (WIFSIGNALED(status)) {
      return fail("the install script was ended by signal " + std::to_string(WTERMSIG(status)));
    }
    const int code = WEXITSTATUS(status);
    if (code == 0) return {};
    if (!m_launcher.empty() && (code == 126 || code == 127)) {
      return fail("the administrator authentication was cancelled or refused");
    }
    return fail("the install script failed with exit status " + std::to_string(code));
  }

 private:
  std::vector<std::string> m_launcher;
};

}  // namespace

std::unique_ptr<PrivilegedRunner> make_privileged_runner(std::vector<std::string> launcher) {
  return std::make_unique<PkexecRunner>(std::move(launcher));
}

}  // namespace quenlo::platform
