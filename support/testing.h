// Helpers shared by the tests of support/, update/ and desktop/ (never linked into the
// program): temporary folders, running a real tool without a shell, whole-file I/O,
// starting a desktop entry through GLib's launcher, and a self-signed TLS certificate
// made with the real openssl tool.
//
// Threads: the calling test's thread.
// Ownership: TempDir removes its folder when it goes away.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quenlo::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlo-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The argument and environment arrays posix_spawn takes, with the strings they point
// into: `argv`, and this process's environment with the `env` entries ("NAME=value")
// ahead of it, so that they are what the child's getenv finds.
class SpawnArrays {
 public:
  SpawnArrays(std::vector<std::string> argv, const std::vector<std::string>& env)
      : m_args(std::move(argv)), m_env(env) {
    for (char** e = environ; *e != nullptr; ++e) m_env.emplace_back(*e);
    for (auto& a : m_args) m_argp.push_back(a.data());
    m_argp.push_back(nullptr);
    for (auto& e : m_env) m_envp.push_back(e.data());
    m_envp.push_back(nullptr);
  }
  SpawnArrays(const SpawnArrays&) = delete;
  SpawnArrays& operator=(const SpawnArrays&) = delete;

  char* const* argv() const { return m_argp.data(); }
  char* const* envp() const { return m_envp.data(); }

 private:
  std::vector<std::string> m_args;
  std::vector<std::string> m_env;
  std::vector<char*> m_argp;
  std::vector<char*> m_envp;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with no shell in between, stdin from /dev/null, and
// collects its output through files in `scratch`.
inline RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
  auto out_path = scratch / ".run-out";
  auto err_path = scratch / ".run-err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  RunResult result;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// What starting a desktop entry did: gio's own report, and the record the stand-in
// program (tests/desktop_bus/argv_recorder.cpp) at `program` wrote, empty when it was not
// started within 10 seconds.
struct EntryLaunch {
  RunResult gio;
  std::string record;
};

// Starts the desktop entry `entry` the way GLib-based launchers and sessions do (`gio
// launch`, which reads it with GDesktopAppInfo) and waits for the stand-in's record.
inline EntryLaunch launch_entry(const std::filesystem::path& entry,
                                const std::filesystem::path& program,
                                const std::filesystem::path& scratch) {
  const std::filesystem::path record = program.string() + ".launched";
  std::error_code ec;
  std::filesystem::remove(record, ec);
  EntryLaunch launch;
  launch.gio = run({"gio", "launch", entry.string()}, scratch);
  if (launch.gio.exit_code != 0) return launch;
  // gio returns once the program is spawned; the record follows when it has run.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
    usleep(50 * 1000);
  }
  launch.record = read_file(record);
  return launch;
}

struct TestCert {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string cert_pem;
};

// A self-signed certificate for "localhost" and 127.0.0.1, made by openssl.
inline TestCert make_test_cert(const std::filesystem::path& dir,
                               const std::string& name = "server") {
  TestCert c{dir / (name + "-cert.pem"), dir / (name + "-key.pem"), {}};
  auto r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                c.key_file.string(), "-out", c.cert_file.string()},
               dir);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  c.cert_pem = read_file(c.cert_file);
  return c;
}

}  // namespace quenlo::testing
