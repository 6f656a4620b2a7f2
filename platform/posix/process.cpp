#include "platform/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace quenlo::platform {

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

ProcessIdentity capture_process_identity() {
  ProcessIdentity identity;
  if (auto path = executable_path()) identity.executable = std::move(*path);

  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) identity.arguments.emplace_back(all, start, end - start);
    first = false;
    start = end + 1;
  }
  return identity;
}

Status spawn_detached(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments) {
  std::vector<std::string> args;
  args.push_back(program.string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A pipe with close-on-exec tells the parent whether exec succeeded: it closes
  // silently on success and carries errno on failure.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return fail(std::string("fork: ") + std::strerror(error));
  }
  if (child == 0) {
    // Intermediate child: a new session, then a grandchild that init adopts.
    close(report[0]);
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      if (null_fd > 2) close(null_fd);
    }
    const int max_fd = static_cast<int>(sysconf(_SC_OPEN_MAX));
    for (int fd = 3; fd < max_fd && fd < 65536; ++fd) {
      if (fd != report[1]) close(fd);
    }
    execv(argv[0], argv.data());
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    return fail("cannot start " + program.string() + ": " + std::strerror(exec_error));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("cannot start " + program.string());
  return {};
}

}  // namespace quenlo::platform
