// quenlo-install-helper: installs one package with the program's own installer.
//
//   quenlo-install-helper BUNDLE PACKAGE SIGNATURE PUBKEY [--privileged-fd N]
//   quenlo-install-helper --unpack STAGING PACKAGE
//   quenlo-install-helper --quenlo-install-update BUNDLE PACKAGE SIGNATURE VERSION
//
// PACKAGE is the package file; SIGNATURE and PUBKEY are files holding the Base64 texts
// the manifest and the settings carry. The update announces version 1.3.0. With
// --privileged-fd, the privileged program is not run through pkexec: it is written to
// descriptor N (a 4-byte length, then the program and each argument after a NUL byte) and
// the outcome read back (one byte, 0 for success), so a test that runs this helper as an
// unprivileged user can play the administrator. Exit status 0 after a successful installation, 1
// otherwise (the failure's text on standard error), 2 for bad arguments. With --unpack, the package
// (unsigned) is only unpacked into the existing folder STAGING, as the installer would,
// so that hostile archives can be tried as an unprivileged user: 0 when it was accepted,
// 1 when it was refused. The privileged path starts this helper again, as root, with
// --quenlo-install-update, as the program starts itself; that side trusts the
// development key compiled in (QUENLO_HELPER_PUBKEY), not the PUBKEY file.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

static int run(int argc, char** argv) {
  // QUENLO_HELPER_NO_EXCHANGE (tests): both sides behave as on a file system without the
  // exchange, so the fall-back moves run.
  const bool no_exchange = std::getenv("QUENLO_HELPER_NO_EXCHANGE") != nullptr;
  if (argc > 1 && std::strcmp(argv[1], quenlo::update::kRootInstallFlag) == 0) {
    quenlo::update::RootInstallSeams seams;
    seams.use_exchange = !no_exchange;
    return quenlo::update::root_install_main(argc - 2, argv + 2, QUENLO_HELPER_PUBKEY, seams);
  }
  if (argc == 4 && std::strcmp(argv[1], "--unpack") == 0) {
    MappedPackage package;
    if (!package.open(argv[3])) {
      std::fprintf(stderr, "cannot read the package\n");
      return 2;
    }
    auto unpacked = quenlo::update::unpack_package(package.bytes(), argv[2]);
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
  if (no_exchange) {
    options.exchange = [](const std::filesystem::path&, const std::filesystem::path&) {
      return std::make_error_code(std::errc::invalid_argument);
    };
  }
  if (argc == 7) {
    if (std::strcmp(argv[5], "--privileged-fd") != 0) return 2;
    const int fd = std::atoi(argv[6]);
    if (auto self = quenlo::platform::executable_path()) options.privileged_executable = *self;
    options.run_privileged =
        [fd](const std::filesystem::path& program,
             const std::vector<std::string>& arguments) -> tl::expected<void, std::string> {
      // The program, then each argument after a NUL byte (no argument can hold one).
      std::string request = program.string();
      for (const auto& argument : arguments) request += '\0' + argument;
      const auto length = static_cast<uint32_t>(request.size());
      const auto* length_bytes = reinterpret_cast<const uint8_t*>(&length);
      if (!quenlo::support::write_all(fd, std::span(length_bytes, sizeof length)) ||
          !quenlo::support::write_all(fd, request)) {
        return tl::unexpected(std::string("cannot hand the request over"));
      }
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
