// The default-application launcher, started with posix_spawn: the URL travels as one
// argv entry, so no shell ever sees it.
#include "platform/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quenlo::platform {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Owns the spawn attributes and file actions for one launch.
class SpawnSetup {
 public:
  SpawnSetup() {
    m_actions_ok = posix_spawn_file_actions_init(&m_actions) == 0;
    m_attr_ok = posix_spawnattr_init(&m_attr) == 0;
  }
  ~SpawnSetup() {
    if (m_actions_ok) {
      posix_spawn_file_actions_destroy(&m_actions);
    }
    if (m_attr_ok) {
      posix_spawnattr_destroy(&m_attr);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 on success, otherwise an errno value.
  int prepare() {
    if (!m_actions_ok || !m_attr_ok) {
      return ENOMEM;
    }
    // Nothing the launcher or the application it starts prints reaches our streams, and
    // none of our descriptors (sockets, the web view's pipes) leaks into the browser.
    if (int rc = posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0)) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0)) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0)) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&m_actions, 3)) {
      return rc;
    }
    // The child starts from a clean signal state: the web engine ignores SIGPIPE in our
    // process, and an inherited ignore would change how the launcher's pipelines behave.
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&m_attr, &empty)) {
      return rc;
    }
    if (int rc = posix_spawnattr_setsigdefault(&m_attr, &all)) {
      return rc;
    }
    return posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &m_actions; }
  const posix_spawnattr_t* attr() const { return &m_attr; }

 private:
  posix_spawn_file_actions_t m_actions{};
  posix_spawnattr_t m_attr{};
  bool m_actions_ok = false;
  bool m_attr_ok = false;
};

struct WaitOutcome {
  int status = 0;
  int error = 0;  // errno of a failed waitpid
};

WaitOutcome wait_for(pid_t pid) {
  WaitOutcome outcome;
  pid_t waited = -1;
  do {
    waited = waitpid(pid, &outcome.status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    outcome.error = errno;
  }
  return outcome;
}

}  // namespace

const Launcher& system_launcher() {
#if defined(__APPLE__)
  static const Launcher launcher{"/usr/bin/open", true, kDefaultPatience};
#else
  // xdg-open has no "--": it rejects every argument that begins with "-". URLs handed to
  // it come from the URL parser's serializer and so begin with a scheme letter; the
  // guard in open_with turns anything else into an error instead of a syntax failure.
  static const Launcher launcher{"/usr/bin/xdg-open", false, kDefaultPatience};
#endif
  return launcher;
}

Status open_with(const Launcher& launcher, std::string_view url) {
  if (url.find('\0') != std::string_view::npos) {
    // argv would cut the URL at the NUL and the launcher would open a different one.
    return fail("refusing to pass a URL with a NUL byte to " + launcher.program);
  }
  if (!launcher.ends_options_with_dashes && !url.empty() && url.front() == '-') {
    return fail("refusing to pass a URL beginning with \"-\" to " + launcher.program +
                ", which would read it as an option");
  }

  std::string program = launcher.program;
  std::string dashes = "--";
  std::string argument(url);
  std::vector<char*> argv;
  argv.push_back(program.data());
  if (launcher.ends_options_with_dashes) {
    argv.push_back(dashes.data());
  }
  argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.prepare()) {
    return fail("could not start " + launcher.program + ": " + errno_text(rc));
  }
  pid_t pid = -1;
  if (int rc =
          posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return fail("could not start " + launcher.program + ": " + errno_text(rc));
  }

  // The launcher is reaped by a thread of its own, so that a launcher that outlives our
  // patience is still reaped whenever it ends.
  auto outcome = std::make_shared<std::promise<WaitOutcome>>();
  std::future<WaitOutcome> ended = outcome->get_future();
  try {
    std::thread([pid, outcome] { outcome->set_value(wait_for(pid)); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here, however long it takes.
    outcome->set_value(wait_for(pid));
  }
  if (ended.wait_for(launcher.patience) == std::future_status::timeout) {
    // xdg-open without a desktop environment runs the handler itself and waits for it:
    // with the browser not yet running, it would hold the user interface until the
    // browser quits. A launcher still running by now has started the handler.
    return {};
  }
  const WaitOutcome result = ended.get();
  if (result.error != 0) {
    return fail("could not wait for " + launcher.program + ": " + errno_text(result.error));
  }
  const int status = result.status;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      return {};
    }
    return fail(launcher.program + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return fail(launcher.program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return fail(launcher.program + " ended with wait status " + std::to_string(status));
}

Status open_external(std::string_view url) { return open_with(system_launcher(), url); }

}  // namespace quenlo::platform
