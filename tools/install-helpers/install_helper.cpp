// quenlo-install-helper: installs one package with the program's own installer.
//
//   quenlo-install-helper BUNDLE PACKAGE SIGNATURE PUBKEY [--privileged-fd N]
//   quenlo-install-helper --unpack STAGING PACKAGE
//   quenlo-install-helper --quenlo-install-update VERSION SIGNATURE < PACKAGE
//
// PACKAGE is the package file; SIGNATURE and PUBKEY are files holding the Base64 texts
// the manifest and the settings carry. The update announces version 1.3.0. With
// --privileged-fd, the privileged program is not run through pkexec: it is written to
// descriptor N, a Unix socket (a 4-byte length, then the program and each argument after a
// NUL byte, with the package's descriptor attached), and the outcome read back (one byte,
// 0 for success), so a test that runs this helper as an unprivileged user can play the
// administrator. Exit status 0 after a successful installation, 1 otherwise (the
// failure's text on standard error), 2 for bad arguments. With --unpack, the package
// (unsigned) is only unpacked into the existing folder STAGING, as the installer would,
// so that hostile archives can be tried as an unprivileged user: 0 when it was accepted,
// 1 when it was refused. The privileged path starts this helper again, as root, with
// --quenlo-install-update, as the program starts itself; that side trusts the
// development key compiled in (QUENLO_HELPER_PUBKEY), not the PUBKEY file, and installs
// into the bundle this helper's own file lies in.
//
// What tests set in the environment:
//   QUENLO_HELPER_NO_EXCHANGE      both sides behave as on a file system without the
//                                  exchange, so the fall-back moves run;
//   QUENLO_HELPER_ATTACK_STEP      the administrator's side stops at this step (staging-made,
//   QUENLO_HELPER_ATTACK           unpacking, owning, setting-mode, flushing, exchanging) and
//                                  runs this shell command as the user nobody, with the
//                                  staging folder's name in QUENLO_STAGING and the
//                                  bundle's parent as working directory, then goes on; the
//                                  command's exit status is appended to the file named by
//   QUENLO_HELPER_ATTACK_LOG;
//   QUENLO_HELPER_UNCHECKED_PARENT the administrator's side does not check the folders
//                                  above the bundle (the attacker may own them);
//   QUENLO_HELPER_PAUSE_FD         at every step, either side writes "STEP STAGING\n" to this
//                                  descriptor (a socket the test holds) and waits for one
//                                  byte back, so the test can look and act at that moment;
//   QUENLO_HELPER_MAX_UNPACKED     the most the package may unpack to, in bytes (either side).

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/semver.h"
#include "support/write_all.h"
#include "update/install.h"
#include "update/root_install.h"

namespace {

bool read_whole(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The package is mapped read-only, as the program maps its downloaded package file, so
// the process neither copies it nor zero-fills a buffer for it first (the benchmark
// measures this process's peak memory and time).
class MappedPackage {
 public:
  MappedPackage() = default;
  MappedPackage(const MappedPackage&) = delete;
  MappedPackage& operator=(const MappedPackage&) = delete;
  ~MappedPackage() {
    if (m_data != nullptr) munmap(m_data, m_size);
  }

  bool open(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
      close(fd);
      return false;
    }
    m_size = static_cast<size_t>(st.st_size);
    void* data = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (data == MAP_FAILED) return false;
    m_data = data;
    return true;
  }

  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t*>(m_data), m_data != nullptr ? m_size : 0};
  }

 private:
  void* m_data = nullptr;
  size_t m_size = 0;
};

// Sends `bytes` over the socket `fd` with the descriptor `passed` attached (-1: none).
bool send_with_fd(int fd, const std::string& bytes, int passed) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
  }
  const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  if (sent < 0) return false;
  return quenlo::support::write_all(fd, std::string_view(bytes).substr(static_cast<size_t>(sent)));
}

const char* step_name(quenlo::update::InstallStep step) {
  using quenlo::update::InstallStep;
  switch (step) {
    case InstallStep::kStagingMade:
      return "staging-made";
    case InstallStep::kUnpacking:
      return "unpacking";
    case InstallStep::kOwning:
      return "owning";
    case InstallStep::kSettingMode:
      return "setting-mode";
    case InstallStep::kFlushing:
      return "flushing";
    case InstallStep::kExchanging:
      return "exchanging";
    case InstallStep::kMoving:
      return "moving";
  }
  return "";
}

// Reports the step to the test holding QUENLO_HELPER_PAUSE_FD and waits until it lets the
// installation go on (or closes its end).
void pause_at(quenlo::update::InstallStep step, const std::string& staging) {
  const char* fd_text = std::getenv("QUENLO_HELPER_PAUSE_FD");
  if (fd_text == nullptr) return;
  const int fd = std::atoi(fd_text);
  if (!quenlo::support::write_all(fd, std::string(step_name(step)) + " " + staging + "\n")) return;
  char go = 0;
  while (read(fd, &go, 1) < 0 && errno == EINTR) {
  }
}

uint64_t max_unpacked() {
  const char* text = std::getenv("QUENLO_HELPER_MAX_UNPACKED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : quenlo::update::kMaxUnpackedBytes;
}

// Runs the attack command as nobody, in `folder`, and waits for it; its exit status.
int run_attack(const char* command, const std::string& staging_name, const std::string& folder) {
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=65534",
                                   "--regid=65534",
                                   "--clear-groups",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   command};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string staging = "QUENLO_STAGING=" + staging_name;
  std::string path = "PATH=/usr/bin:/bin";
  char* env[] = {staging.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The administrator's side's seams from the environment (see the top of this file).
quenlo::update::RootInstallSeams root_seams() {
  quenlo::update::RootInstallSeams seams;
  seams.use_exchange = std::getenv("QUENLO_HELPER_NO_EXCHANGE") == nullptr;
  seams.check_parent_chain = std::getenv("QUENLO_HELPER_UNCHECKED_PARENT") == nullptr;
  seams.max_unpacked_bytes = max_unpacked();
  seams.between_steps = [](quenlo::update::InstallStep at, const std::string& staging_name) {
    pause_at(at, staging_name);
  };
  const char* step = std::getenv("QUENLO_HELPER_ATTACK_STEP");
  const char* attack = std::getenv("QUENLO_HELPER_ATTACK");
  const char* log = std::getenv("QUENLO_HELPER_ATTACK_LOG");
  if (step != nullptr && attack != nullptr) {
    const std::string wanted = step;
    const std::string command = attack;
    const std::string log_path = log != nullptr ? log : "";
    std::error_code ec;
    const std::string parent =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path().string();
    seams.between_steps = [wanted, command, log_path, parent](quenlo::update::InstallStep at,
                                                              const std::string& staging_name) {
      pause_at(at, staging_name);
      if (wanted != step_name(at)) return;
      const int status = run_attack(command.c_str(), staging_name, parent);
      if (!log_path.empty())
        std::ofstream(log_path, std::ios::app) << wanted << " " << status << "\n";
    };
  }
  return seams;
}

}  // namespace

static int run(int argc, char** argv) {
  const bool no_exchange = std::getenv("QUENLO_HELPER_NO_EXCHANGE") != nullptr;
  if (argc > 1 && std::strcmp(argv[1], quenlo::update::kRootInstallFlag) == 0) {
    return quenlo::update::root_install_main(argc - 2, argv + 2, QUENLO_HELPER_PUBKEY,
                                             root_seams());
  }
  if (argc == 4 && std::strcmp(argv[1], "--unpack") == 0) {
    MappedPackage package;
    if (!package.open(argv[3])) {
      std::fprintf(stderr, "cannot read the package\n");
      return 2;
    }
    auto unpacked = quenlo::update::unpack_package(package.bytes(), argv[2], max_unpacked());
    if (!unpacked) {
      std::fprintf(stderr, "%s\n", unpacked.error().c_str());
      return 1;
    }
    return 0;
  }
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: %s BUNDLE PACKAGE SIGNATURE PUBKEY [--privileged-fd N]\n",
                 argv[0]);
    return 2;
  }
  MappedPackage package;
  std::string signature, pubkey;
  if (!package.open(argv[2]) || !read_whole(argv[3], signature) || !read_whole(argv[4], pubkey)) {
    std::fprintf(stderr, "cannot read the package, signature or key file\n");
    return 2;
  }
  quenlo::update::AvailableUpdate update;
  update.version = *quenlo::semver::parse("1.3.0");
  update.current_version = *quenlo::semver::parse("1.2.0");
  update.signature = trimmed(signature);
  update.pubkey = trimmed(pubkey);
  update.bundle_path = argv[1];

  quenlo::update::InstallOptions options;
  options.max_unpacked_bytes = max_unpacked();
  options.between_steps = [](quenlo::update::InstallStep at, const std::filesystem::path& staging) {
    pause_at(at, staging.string());
  };
  if (const char* home = std::getenv("HOME")) options.home = std::filesystem::path(home);
  if (no_exchange) {
    options.exchange = [](const quenlo::update::EntryAt&, const quenlo::update::EntryAt&) {
      return std::make_error_code(std::errc::invalid_argument);
    };
  }
  if (argc == 7) {
    if (std::strcmp(argv[5], "--privileged-fd") != 0) return 2;
    const int fd = std::atoi(argv[6]);
    if (auto self = quenlo::platform::executable_path()) options.privileged_executable = *self;
    options.run_privileged =
        [fd](
            const quenlo::platform::PrivilegedCommand& command) -> tl::expected<void, std::string> {
      // The program, then each argument after a NUL byte (no argument can hold one).
      std::string request = command.program.string();
      for (const auto& argument : command.arguments) request += '\0' + argument;
      const auto length = static_cast<uint32_t>(request.size());
      std::string message(reinterpret_cast<const char*>(&length), sizeof length);
      message += request;
      if (!send_with_fd(fd, message, command.input))
        return tl::unexpected(std::string("cannot hand the request over"));
      char outcome = 1;
      if (read(fd, &outcome, 1) != 1)
        return tl::unexpected(std::string("no answer for the script"));
      if (outcome != 0) return tl::unexpected(std::string("the administrator run failed"));
      return {};
    };
  }
  auto result = quenlo::update::install_package(update, package.bytes(), options);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenlo-install-helper: %s\n", e.what());
    return 1;
  }
}
