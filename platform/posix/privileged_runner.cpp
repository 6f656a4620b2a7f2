// The Linux privileged runner: pkexec (polkit) runs the program itself as root, with its
// arguments as they are, after the session's authentication agent has asked for an
// administrator's password. No shell is involved: the prompt names the program (or the
// program's polkit action), never "/bin/sh", and no argument is ever read as shell syntax.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/privileged.h"
#include "platform/subprocess.h"

namespace quenlo::platform {
namespace {

class PkexecRunner final : public PrivilegedRunner {
 public:
  explicit PkexecRunner(std::vector<std::string> launcher) : m_launcher(std::move(launcher)) {}

  Status run_as_admin(const PrivilegedCommand& command) override {
    // Standard input is the command's input or nothing; the password prompt belongs to the
    // session's agent. pkexec passes the three standard descriptors on and closes the rest.
    ChildOptions options;
    options.argv = m_launcher;
    options.argv.push_back(command.program.string());
    options.argv.insert(options.argv.end(), command.arguments.begin(), command.arguments.end());
    options.search_path = true;
    options.input = command.input;
    options.output = STDOUT_FILENO;
    options.errors = STDERR_FILENO;
    auto ended = run_child(options);
    if (!ended) return tl::unexpected(ended.error());
    if (ended->signaled) {
      return fail("the install script was ended by signal " + std::to_string(ended->value));
    }
    const int code = ended->value;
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
