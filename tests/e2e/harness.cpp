/*
 * Runs end-to-end tests against real processes: a private home, an optional display with its own
 * session bus and an optional demo server are set up, then programs are launched into them and
 * watched from outside through command-line tools, log files and HTTP. Process is the base:
 * servers and launched programs are held as Process objects that stop their whole process tree
 * when destroyed, while short tools go through run_command. Display methods branch on the backend
 * and hide which tool does the work. SetUp builds home, display and demo in that order because
 * launch takes its environment from them, and TearDown stops the programs before it releases any
 * of these.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <quenlo/build_config.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "tools/demo/demo_server.h"

extern char** environ;

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Folds a waitpid status into one number the way shells do: an exit code stays as it is, and death
// by a signal becomes 128 plus its number, so SIGTERM (15) gives 143 and SIGKILL (9) gives 137. A
// program that itself exits with 143 looks the same to callers.
int decode_status(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  if (WIFSIGNALED(raw)) {
    return 128 + WTERMSIG(raw);
  }
  return -1;
}

// The few stat values that the tree walk and the liveness test need. The '?' state stands only
// until proc_info has parsed a real one.
struct ProcInfo {
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses: everything after the last ')'.
std::optional<ProcInfo> proc_info(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // read_text gives an empty string for a process that has gone, so a vanished process ends here
  // as "no information" rather than as an error.
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream rest(stat.substr(close + 1));
  ProcInfo info;
  // For "42 (my (odd) app) S 1 42 ..." the remaining text is " S 1 42 ...", which gives state S,
  // parent 1 and group 42. The order of these reads is the order of the fields in the file.
  rest >> info.state >> info.ppid >> info.pgid;
  if (!rest) {
    return std::nullopt;
  }
  return info;
}

// A zombie keeps its /proc entry until its parent reaps it, so mere existence is not enough:
// counting it as alive would make terminate wait out its grace period for something that has
// already ended.
bool alive(pid_t pid) {
  auto info = proc_info(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

// Builds its picture one process at a time, so it is no atomic snapshot: a process that ends
// between the listing and the read of its stat file is left out, and one that starts meanwhile may
// be missing.
std::map<pid_t, ProcInfo> all_processes() {
  std::map<pid_t, ProcInfo> result;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes, and the check also keeps std::stol from
    // throwing on names such as "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto info = proc_info(pid)) {
      result[pid] = *info;
    }
  }
  return result;
}

// Reads one line from `fd`, waiting up to `timeout`; the line without its newline.
Result<std::string> read_line(int fd, Ms timeout) {
  // The line is read byte by byte so that nothing after the newline is taken from the descriptor.
  std::string line;
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Whole milliseconds are used, so less than one millisecond left already counts as timed out.
    // Recomputing this in each round keeps interrupted polls from stretching the total wait.
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    if (left <= 0) {
      return tl::unexpected(std::string("timed out"));
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A timeout or a poll error is not reported here; the check at the top of the loop decides
    // when to give up.
    if (n <= 0) {
      continue;
    }
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // End of file means that the writer has closed its end, usually by dying, and a partial line
    // is dropped. This works only if the caller has closed its own copy of the write end;
    // otherwise a dead child would show up only as a timeout.
    if (got <= 0) {
      return tl::unexpected(std::string("closed before a full line"));
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
}

std::string trim(const std::string& text) {
  // For " 7\n" both searches find index 1, so the result is one character, "7". Text of nothing
  // but white space finds no first character and becomes empty.
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string control_header() { return std::string(demo::kControlHeader) + ": 1"; }

// With QUENLO_E2E_TRACE set, the harness says what it is doing and when, on stderr.
void trace(const std::string& what) {
  // Both statics are set on the first call, so the variable is looked up once and the printed
  // times count from the first trace, not from the start of the test program.
  static const bool enabled = std::getenv("QUENLO_E2E_TRACE") != nullptr;
  static const auto start = Clock::now();
  if (!enabled) {
    return;
  }
  auto ms = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
  std::fprintf(stderr, "[harness %6.2f s] %s\n", static_cast<double>(ms) / 1000.0, what.c_str());
}

}  // namespace

// Plain reads: a /proc file of a process that ends while it is read fails with ESRCH,
// which a stream buffer would throw out of the test instead of reporting.
std::string read_text(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error discards what was collected so far: callers get the text up to the end of the
    // file or an empty string, not the front part of a file whose reading failed. A file that
    // cannot be opened gives an empty string too.
    if (got < 0) text.clear();
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

fs::path binary_dir() { return QUENLO_BINARY_DIR; }

// Gives the running test a folder of its own and creates it on demand, so callers can write into
// the result directly. Outside a running test it is the common parent folder.
fs::path artifacts_dir() {
  fs::path dir = binary_dir() / "test-artifacts";
  // A suite "Both/WindowTest" with a test "Opens/X11" gets "Both_WindowTest/Opens_X11", two levels
  // whatever the names hold.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    // Parameterised names hold '/'; keep each test in one folder.
    auto clean = [](std::string name) {
      std::replace(name.begin(), name.end(), '/', '_');
      return name;
    };
    dir = dir / clean(info->test_suite_name()) / clean(info->name());
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// --- Process ------------------------------------------------------------------------

bool process_alive(pid_t pid) { return alive(pid); }

// Forks and runs a program in a process group of its own, with its streams on files or /dev/null.
// A returned Process means that exec has succeeded, not that the program is ready to serve;
// callers that need readiness have to wait for it separately. A program that cannot be executed
// comes back as an error here, not as a child that exits with 127.
Result<Process> Process::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) {
    return tl::unexpected(std::string("nothing to run"));
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are allowed.
  std::map<std::string, std::string> env;
  // The inherited environment goes into a map so that each name occurs once in the child, with
  // later changes replacing earlier values. Entries without '=' are dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  // Names are removed before the new values go in, so a name in both lists ends up set. If env_set
  // holds a name twice, the later value wins; launch relies on this to let a test override its
  // defaults.
  for (const auto& name : options.env_unset) {
    env.erase(name);
  }
  for (const auto& [name, value] : options.env_set) {
    env[name] = value;
  }
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [name, value] : env) {
    std::string entry = name;
    entry += '=';
    entry += value;
    env_strings.push_back(std::move(entry));
  }
  // These pointers lead into env_strings, and those of argv below into args, so neither vector may
  // change between here and the fork. The closing null pointer is what exec uses to find the end.
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& s : args) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  // A stream without a path goes to /dev/null, so the child does not write into the test's own
  // output. An existing file is emptied first. All three descriptors are close-on-exec; the copies
  // that dup2 makes on 0, 1 and 2 are not, so only those reach the program.
  auto open_out = [](const fs::path& path) {
    return path.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                        : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  };
  int out = open_out(options.stdout_path);
  int err = open_out(options.stderr_path);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Tells the parent how exec went. Both ends are close-on-exec: a successful exec closes the
  // child's write end and the parent reads end of file, while a failed one leaves it open for the
  // child to send errno.
  int exec_pipe[2];
  if (out < 0 || err < 0 || in < 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    // pipe2 comes last in the condition, so whichever call failed, the pipe has no open ends and
    // only these three descriptors may need closing.
    for (int fd : {out, err, in}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    return tl::unexpected("cannot prepare to run " + args[0] + ": " + std::strerror(errno));
  }

  // Taken before the fork because the child compares it with its actual parent.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // The child dies with the test: a crashed or killed test leaves nothing running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal is sent only for a parent that dies after prctl was called. If the test
    // died between the fork and that call, the child already has another parent and must leave by
    // itself.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    // Blocked signals and ignored ones are inherited through exec. Without this reset the program
    // could miss the SIGTERM that terminate sends, or carry on after a broken pipe.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // These descriptors keep their numbers in the child, so a number written into the arguments,
    // such as the one after -displayfd, stays valid there. Clearing the flag after the fork leaves
    // the test's own copies close-on-exec, so children started later do not inherit them.
    for (int fd : options.keep_fds) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
      }
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    // errno is saved before any other call can change it. The child then leaves through _exit,
    // which runs no exit handlers and does not flush stream buffers copied from the test.
    int error = errno;
    ssize_t ignored = ::write(exec_pipe[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  // Saved at once because the close calls below may change errno. The parent also has to close its
  // write end of the pipe: while that is open, the read below never sees end of file.
  int fork_error = errno;
  ::close(exec_pipe[1]);
  for (int fd : {out, err, in}) {
    ::close(fd);
  }
  if (pid < 0) {
    ::close(exec_pipe[0]);
    return tl::unexpected("cannot fork: " + std::string(std::strerror(fork_error)));
  }
  ::setpgid(pid, pid);  // also here, so the group exists whoever runs first

  int exec_error = 0;
  ssize_t got;
  // Blocks until the child has either executed the program (0 bytes) or failed (one full int).
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == sizeof exec_error) {
    // The child is about to exit and no Process object will own it, so it is reaped here to leave
    // no zombie.
    int raw;
    ::waitpid(pid, &raw, 0);
    return tl::unexpected("cannot run " + args[0] + ": " + std::strerror(exec_error));
  }

  if (options.traced) {
    trace("started " + args[0] + " (pid " + std::to_string(pid) + ")");
  }
  Process process;
  process.m_traced = options.traced;
  process.m_pid = pid;
  process.m_name = fs::path(args[0]).filename().string();
  process.m_stdout = options.stdout_path;
  process.m_stderr = options.stderr_path;
  return process;
}

// Goes through the assignment, so m_pid must already hold a non-positive default here; otherwise
// the assignment would try to terminate a process that this object never owned.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

// Stops the process held so far before taking over the other one, since two cannot be tracked. The
// source is left with pid -1, which makes its destructor and its other methods do nothing.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (m_pid > 0) {
      terminate();
    }
    m_pid = std::exchange(other.m_pid, -1);
    m_name = std::move(other.m_name);
    m_status = std::exchange(other.m_status, std::nullopt);
    m_traced = other.m_traced;
    m_stdout = std::move(other.m_stdout);
    m_stderr = std::move(other.m_stderr);
  }
  return *this;
}

// m_pid stays set after the process has ended and been reaped, so helpers that it left behind in
// its group are still stopped here.
Process::~Process() {
  if (m_pid > 0) {
    terminate();
  }
}

// Asks without blocking. If the process has just ended, this call reaps it and stores its status,
// which a later wait then returns.
bool Process::running() { return m_pid > 0 && !wait(0ms).has_value(); }

// waitpid has no timeout, so the child is polled every 10 ms. A child can be reaped only once,
// which is why the status is kept and returned by later calls. A timeout of zero still checks
// once, and an empty result means that the process is still running or that there is none.
std::optional<int> Process::wait(Ms timeout) {
  if (m_status || m_pid <= 0) {
    return m_status;
  }
  auto deadline = Clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t r = ::waitpid(m_pid, &raw, WNOHANG);
    if (r == m_pid) {
      m_status = decode_status(raw);
      return m_status;
    }
    // The child can no longer be waited for, so its real status is lost. Storing -1 makes this
    // final and keeps running() from reporting it as alive.
    if (r < 0 && errno != EINTR) {
      m_status = -1;
      return m_status;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Collects the living processes that belong to this one, itself included. Say 100 started 101 in
// its own group and 101 started 102 in a new session: 100 and 101 are found by group, and 102 by
// its parent link to 101.
std::vector<pid_t> Process::tree() const {
  std::vector<pid_t> result;
  if (m_pid <= 0) {
    return result;
  }
  auto procs = all_processes();
  std::set<pid_t> seen;
  std::vector<pid_t> queue;
  // The group catches descendants whose parent already died; the parent links catch
  // those that moved to a group or session of their own (sandbox helpers do).
  for (const auto& [pid, info] : procs) {
    if (pid == m_pid || info.pgid == m_pid) {
      queue.push_back(pid);
    }
  }
  while (!queue.empty()) {
    pid_t pid = queue.back();
    queue.pop_back();
    // A process is often queued twice, by its group and as someone's child. The set keeps it from
    // being listed twice and the walk from looping.
    if (!seen.insert(pid).second) {
      continue;
    }
    // The snapshot may be out of date by now, so liveness is read afresh. A dead process is not
    // listed, yet its recorded children are still followed.
    if (alive(pid)) {
      result.push_back(pid);
    }
    for (const auto& [child, info] : procs) {
      if (info.ppid == pid) {
        queue.push_back(child);
      }
    }
  }
  return result;
}

// Asks the tree to end with SIGTERM, gives it time, then kills what remains, and returns the
// status of the main process or -1 if there is none to be had. The grace period applies first to
// the main process and then again to its descendants; with 1 s the waits can add up to about 7 s,
// counting the last 5 s after SIGKILL.
int Process::terminate(Ms grace) {
  if (m_pid <= 0) {
    return -1;
  }
  // Listed before the first signal: once a parent dies its children get a new parent, and those
  // outside the group could no longer be traced back to this process.
  std::vector<pid_t> pids = tree();
  bool traced = m_traced && !m_status;
  if (traced) {
    trace("stopping " + m_name + " (pid " + std::to_string(m_pid) + ", " +
          std::to_string(pids.size()) + " processes)");
  }
  // The group signal also reaches members forked after the list was made; the list reaches those
  // that moved to another group. Liveness is checked again for each pid because some will have
  // ended since.
  auto signal_all = [&](int sig) {
    ::kill(-m_pid, sig);
    for (pid_t pid : pids) {
      if (alive(pid)) {
        ::kill(pid, sig);
      }
    }
  };
  signal_all(SIGTERM);
  std::optional<int> status = wait(grace);
  // The main process may end well before its helpers, so they get time of their own to finish
  // before SIGKILL. The loop ends as soon as none of the listed processes is alive.
  auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline &&
         std::any_of(pids.begin(), pids.end(), [](pid_t p) { return alive(p); })) {
    std::this_thread::sleep_for(20ms);
  }
  // Sent even if the main process ended in time, since others in its group may have ignored
  // SIGTERM.
  signal_all(SIGKILL);
  if (!status) {
    status = wait(5s);
  }
  if (traced) {
    trace("stopped " + m_name + ": status " + std::to_string(status.value_or(-1)));
  }
  return status.value_or(-1);
}

// The output lives in a file, so it can be read while the process runs as well as after it has
// stopped. Without a file the text is empty.
std::string Process::stdout_text() const {
  return m_stdout.empty() ? std::string() : read_text(m_stdout);
}

std::string Process::stderr_text() const {
  return m_stderr.empty() ? std::string() : read_text(m_stderr);
}

// Runs a tool to its end and collects what it printed. Only a missing temporary folder or a
// program that cannot start gives an error; a tool that fails or times out still gives a result,
// so callers have to check the status too. The given variables are added to the inherited
// environment.
Result<CommandResult> run_command(const std::vector<std::string>& argv, const Env& env,
                                  Ms timeout) {
  // mkdtemp replaces the X characters in this string, so after the call it holds the real folder
  // name.
  std::string pattern = (fs::temp_directory_path() / "quenlo-cmd-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected(std::string("cannot make a temporary folder"));
  }
  fs::path dir = pattern;
  SpawnOptions options;
  options.argv = argv;
  options.env_set = env;
  // Files rather than pipes: a pipe that nobody drains fills up, and a tool with much output, such
  // as convert writing a whole image, would then block while wait polls for its end.
  options.stdout_path = dir / "out";
  options.stderr_path = dir / "err";
  options.traced = false;
  auto process = Process::spawn(options);
  if (!process) {
    fs::remove_all(dir);
    return tl::unexpected(process.error());
  }
  CommandResult result;
  auto status = process->wait(timeout);
  // A tool that runs over its time is stopped together with its children. Its status is reported
  // as -1, even if it then exits cleanly, along with whatever it had printed by then.
  if (!status) {
    process->terminate(1s);
  }
  result.status = status.value_or(-1);
  result.out = read_text(options.stdout_path);
  result.err = read_text(options.stderr_path);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

// --- Releases -----------------------------------------------------------------------

fs::path dev_key() { return fs::path(QUENLO_SOURCE_DIR) / "tools/dev-keys/quenlo-dev.key"; }

fs::path pack_release(const fs::path& bundle, const std::string& version, const fs::path& key,
                      const std::string& base_url, const fs::path& out,
                      const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {(binary_dir() / "bin" / "quenlo-release").string(),
                                   "package",
                                   "--bundle",
                                   bundle.string(),
                                   "--key",
                                   key.string(),
                                   "--version",
                                   version,
                                   "--base-url",
                                   base_url,
                                   "--out",
                                   out.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = run_command(argv, {}, 120s);
  // A failed expectation marks the test as failed but does not return, so the condition is tested
  // again below and the caller gets an empty path, which it should check before going on.
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
  if (!r || r->status != 0) return {};
  // The tool's first output line is taken as the resulting path: "a.tar.gz\nmore" gives
  // "a.tar.gz". With no newline the whole output is used.
  return r->out.substr(0, r->out.find('\n'));
}

// Expects the archive to hold a top-level "quenlo" folder with its manifest. As in pack_release,
// failure is recorded in the test and an empty path returned.
fs::path unpack_release(const fs::path& archive, const fs::path& folder) {
  fs::create_directories(folder);
  auto r = run_command({"tar", "-xzf", archive.string(), "-C", folder.string()});
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
  const fs::path bundle = folder / "quenlo";
  EXPECT_TRUE(fs::exists(bundle / "quenlo-bundle.json")) << "no bundle in " << archive;
  if (!r || r->status != 0 || !fs::exists(bundle / "quenlo-bundle.json")) return {};
  return bundle;
}

// --- Screen -------------------------------------------------------------------------

bool Rgb::near(Rgb other, int tolerance) const {
  // Each channel is compared by itself and the limit is included: with a tolerance of 8, 100 and
  // 108 match while 100 and 109 do not.
  return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
         std::abs(b - other.b) <= tolerance;
}

std::ostream& operator<<(std::ostream& out, Rgb c) {
  return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Rgb Image::at(int x, int y) const {
  // A point outside the image gives -1 in each channel, a colour that no 8-bit pixel has, so a bad
  // coordinate does not read out of bounds and can be recognised.
  if (x < 0 || y < 0 || x >= width || y >= height) {
    return {-1, -1, -1};
  }
  // Pixels lie row by row, three values each: in an image 100 wide, point (2, 1) starts at (1 *
  // 100 + 2) * 3 = 306. The operands are widened before multiplying so that a large image cannot
  // overflow int.
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

namespace {

// Binary PPM (P6) with 8-bit samples, as ImageMagick writes it.
Result<Image> parse_ppm(const std::string& data) {
  std::istringstream in(data);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  // A field that fails to parse leaves a zero behind, so malformed headers are caught here as
  // well. That includes headers with '#' comment lines, which this reader does not accept.
  if (magic != "P6" || width <= 0 || height <= 0 || max != 255) {
    return tl::unexpected(std::string("not an 8-bit binary PPM image"));
  }
  in.get();  // the single white-space byte before the samples
  size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  // For "P6\n2 1\n255\n" the header takes 11 bytes, so the samples start at offset 11 and a 2 by 1
  // image needs 11 + 6 = 17 bytes in all. Bytes beyond that are ignored.
  auto offset = static_cast<size_t>(in.tellg());
  if (data.size() < offset + size) {
    return tl::unexpected(std::string("truncated PPM image"));
  }
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(offset),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return image;
}

}  // namespace

const char* backend_name(Backend backend) {
  return backend == Backend::Wayland ? "Wayland" : "X11";
}

std::ostream& operator<<(std::ostream& out, Backend backend) {
  return out << backend_name(backend);
}

// Names the instances of parameterised tests. GoogleTest allows only letters, digits and
// underscores there, which a new backend's name would have to respect too.
std::string backend_test_name(const ::testing::TestParamInfo<Backend>& info) {
  return backend_name(info.param);
}

// A runtime folder for a display's session bus. Without one, the accessibility bus it
// starts puts its socket in ~/.cache/at-spi/bus, one place for every display of the
// user: two test runs side by side then take each other's accessibility bus away.
Result<fs::path> Display::make_bus_runtime_dir() {
  std::string pattern = (fs::temp_directory_path() / "quenlo-bus-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected("cannot make the session bus's runtime folder: " +
                          std::string(std::strerror(errno)));
  }
  // Programs a test starts as another user reach the sockets inside too.
  ::chmod(pattern.c_str(), 0755);
  return fs::path(pattern);
}

// On X11 it starts the server, then the bus, then the window manager, each waiting for the one
// before, because the bus needs the display name and the window manager needs both. Each started
// part is stored in the display at once, so an early error return destroys the object and stops
// whatever was already running.
Result<std::unique_ptr<Display>> Display::start(const Options& options, const fs::path& logs) {
  auto display = std::make_unique<Display>();
  display->m_backend = options.backend;
  display->m_accessibility = options.accessibility;
  display->m_width = options.width;
  display->m_height = options.height;
  if (options.backend == Backend::Wayland) {
    auto started = start_wayland(*display, options, logs);
    if (!started) return tl::unexpected(started.error());
    return display;
  }

  int xpipe[2];
  if (::pipe2(xpipe, O_CLOEXEC) != 0) {
    return tl::unexpected(std::string("pipe failed"));
  }
  SpawnOptions xvfb;
  // -displayfd: Xvfb takes the first free display number and writes it back once it
  // accepts connections, so parallel test runs never collide on a number.
  xvfb.argv = {"Xvfb",
               "-displayfd",
               std::to_string(xpipe[1]),
               "-screen",
               "0",
               std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
               "-nolisten",
               "tcp",
               "-noreset"};
  // The argument above names this descriptor by number, so it has to survive exec under that
  // number.
  xvfb.keep_fds = {xpipe[1]};
  xvfb.stderr_path = logs / "xvfb.log";
  auto x = Process::spawn(xvfb);
  ::close(xpipe[1]);
  if (!x) {
    ::close(xpipe[0]);
    return tl::unexpected(x.error());
  }
  display->m_xvfb = std::move(*x);
  // The test's own copy of the write end is closed by now, so an Xvfb that dies at start-up ends
  // this read at once instead of after 20 s.
  auto number = read_line(xpipe[0], 20s);
  ::close(xpipe[0]);
  if (!number || number->empty()) {
    return tl::unexpected("Xvfb did not start (" + (number ? "no display" : number.error()) +
                          "): " + display->m_xvfb.stderr_text());
  }
  // Xvfb writes the bare number, so "99" becomes the display name ":99".
  display->m_name = ":" + trim(*number);

  int bpipe[2];
  if (::pipe2(bpipe, O_CLOEXEC) != 0) {
    return tl::unexpected(std::string("pipe failed"));
  }
  auto bus_runtime = make_bus_runtime_dir();
  if (!bus_runtime) {
    ::close(bpipe[0]);
    ::close(bpipe[1]);
    return tl::unexpected(bus_runtime.error());
  }
  // Stored before anything else can fail, since the destructor removes only folders that it finds
  // in the members.
  display->m_bus_runtime_dir = *bus_runtime;
  SpawnOptions dbus;
  dbus.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
               "--print-address=" + std::to_string(bpipe[1])};
  // Services that the bus starts on demand inherit its environment, so they need this display's
  // name rather than the one of the shell that runs the tests.
  dbus.env_set = {{"DISPLAY", display->m_name},
                  {"XDG_RUNTIME_DIR", display->m_bus_runtime_dir.string()}};
  dbus.keep_fds = {bpipe[1]};
  dbus.stderr_path = logs / "dbus.log";
  auto d = Process::spawn(dbus);
  ::close(bpipe[1]);
  if (!d) {
    ::close(bpipe[0]);
    return tl::unexpected(d.error());
  }
  display->m_dbus = std::move(*d);
  // As with Xvfb, the first line is both the value wanted and the sign of readiness. The address
  // is chosen by the daemon and goes into env() for the clients.
  auto address = read_line(bpipe[0], 20s);
  ::close(bpipe[0]);
  if (!address || address->empty()) {
    return tl::unexpected("dbus-daemon did not start: " + display->m_dbus.stderr_text());
  }
  display->m_bus = trim(*address);

  if (options.window_manager) {
    SpawnOptions wm;
    wm.argv = {"openbox", "--sm-disable"};
    // env() is complete only from here on, as it needs both the display name and the bus address.
    wm.env_set = display->env();
    wm.stderr_path = logs / "openbox.log";
    auto w = Process::spawn(wm);
    if (!w) {
      return tl::unexpected(w.error());
    }
    display->m_wm = std::move(*w);
    // The window manager is ready once it has announced itself on the root window.
    bool ready = wait_until(
        [&] {
          // wmctrl -m fails as long as no window manager answers, so its exit status is the
          // readiness test.
          auto r = display->x_command({"wmctrl", "-m"}, 5s);
          return r && r->status == 0;
        },
        20s, 50ms);
    if (!ready) {
      return tl::unexpected("openbox did not start: " + display->m_wm.stderr_text());
    }
  }
  return display;
}

Display::~Display() {
  // Clients first, the server last.
  for (int fd : {m_pointer_commands, m_pointer_answers}) {
    if (fd >= 0) ::close(fd);
  }
  // terminate returns at once for a Process that was never started, so this one destructor serves
  // both backends and a start that failed half way.
  m_pointer.terminate();
  m_wm.terminate();
  m_dbus.terminate();
  m_xvfb.terminate();
  // Removed only after the processes above have stopped, since their sockets live in these
  // folders.
  for (const auto& folder : {m_runtime_dir, m_bus_runtime_dir}) {
    if (folder.empty()) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

// The variables that lead a program to this display and its bus. GDK_BACKEND fixes the backend, so
// GTK cannot pick the other one by itself.
Env Display::env() const {
  Env env;
  if (wayland()) {
    env = {{"WAYLAND_DISPLAY", m_name},
           {"DBUS_SESSION_BUS_ADDRESS", m_bus},
           {"GDK_BACKEND", "wayland"}};
  } else {
    env = {{"DISPLAY", m_name}, {"DBUS_SESSION_BUS_ADDRESS", m_bus}, {"GDK_BACKEND", "x11"}};
  }
  // Unless a test reads windows through it, the accessibility bus only slows start-up.
  if (!m_accessibility) env.emplace_back("NO_AT_BRIDGE", "1");
  return env;
}

// The counterpart of env(): it names variables inherited from the user's session that would lead a
// program to another display or session manager. On Wayland that includes DISPLAY, without which a
// program cannot fall back to the user's X server.
std::vector<std::string> Display::env_unset() const {
  if (wayland()) return {"DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "SWAYSOCK"};
  return {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
}

// Used for both backends in spite of its name. The sway socket is added only here, so the control
// tools can reach the compositor while launched programs, whose environment comes from env(), are
// not given it.
Result<CommandResult> Display::x_command(const std::vector<std::string>& argv, Ms timeout) {
  Env tool_env = env();
  if (wayland()) tool_env.emplace_back("SWAYSOCK", m_sway_socket);
  return run_command(argv, tool_env, timeout);
}

// The title is a search pattern, not plain text, so callers anchor it for an exact match, as in
// "^About Quenlo$". The ids are strings to be handed back to the other methods of the same
// display: X window ids on X11, sway container ids on Wayland.
std::vector<std::string> Display::find_windows(const std::string& title, bool only_visible) {
  if (wayland()) return find_wayland_windows(title, only_visible);
  std::vector<std::string> argv = {"xdotool", "search"};
  if (only_visible) {
    argv.push_back("--onlyvisible");
  }
  argv.insert(argv.end(), {"--name", title});
  std::vector<std::string> ids;
  auto r = x_command(argv);
  // xdotool search also exits with an error when nothing matches, so a failure here is the
  // ordinary "no such window" and not worth reporting.
  if (!r || r->status != 0) {
    return ids;
  }
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (!line.empty()) {
      ids.push_back(line);
    }
  }
  return ids;
}

// Looks before it checks the time, so even a zero timeout searches once. If several windows match,
// the first one listed is returned.
Result<std::string> Display::wait_for_window(const std::string& title, Ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    std::vector<std::string> ids = find_windows(title);
    if (!ids.empty()) {
      trace("window " + ids.front() + " titled " + title);
      return std::move(ids.front());
    }
    if (Clock::now() >= deadline) {
      return tl::unexpected("no visible window titled " + title);
    }
    std::this_thread::sleep_for(100ms);
  }
}

Result<void> Display::wait_until_gone(const std::string& title, Ms timeout) {
  if (!wait_until([&] { return find_windows(title).empty(); }, timeout, 100ms)) {
    return tl::unexpected("a window titled " + title + " is still visible");
  }
  return {};
}

Result<std::string> Display::title(const std::string& window) {
  if (wayland()) {
    const nlohmann::json node = sway_window(window);
    // A window that has no title yet carries a null name in sway's tree and is reported as missing
    // rather than as an empty title.
    if (!node.is_object() || !node["name"].is_string())
      return tl::unexpected("no window " + window);
    return node["name"].get<std::string>();
  }
  auto r = x_command({"xdotool", "getwindowname", window});
  if (!r || r->status != 0) return tl::unexpected("no window " + window);
  std::string name = r->out;
  // Only the newline that xdotool adds is removed. Spaces at the ends belong to the title, and
  // read_window_text passes the title on to find the same window again.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Zero means that the process is not known, perhaps only for now; read_window_text takes it as a
// reason to ask again.
int Display::pid(const std::string& window) {
  if (wayland()) return sway_window(window).value("pid", 0);
  auto r = x_command({"xdotool", "getwindowpid", window});
  return r && r->status == 0 ? std::atoi(r->out.c_str()) : 0;
}

Result<Geometry> Display::geometry(const std::string& window) {
  if (wayland()) {
    const nlohmann::json node = sway_window(window);
    if (!node.is_object()) return tl::unexpected("no window " + window);
    const auto& rect = node["rect"];
    return Geometry{rect.value("x", 0), rect.value("y", 0), rect.value("width", 0),
                    rect.value("height", 0)};
  }
  auto r = x_command({"xwininfo", "-id", window});
  if (!r || r->status != 0) {
    return tl::unexpected("xwininfo failed for " + window);
  }
  Geometry g;
  // Counts the labels found, so that a missing one is not mistaken for a zero coordinate.
  int found = 0;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    // The search is case-sensitive, so the line "Border width: 0" does not count as "Width:". atoi
    // skips the spaces between label and number.
    auto value = [&](const char* label, int* out) {
      auto at = line.find(label);
      if (at == std::string::npos) {
        return;
      }
      *out = std::atoi(line.c_str() + at + std::strlen(label));
      ++found;
    };
    value("Absolute upper-left X:", &g.x);
    value("Absolute upper-left Y:", &g.y);
    value("Width:", &g.width);
    value("Height:", &g.height);
  }
  // Exactly four, not at least four: xwininfo prints the window title as well, and a title holding
  // one of the labels would overwrite a value, which the surplus count reveals.
  if (found != 4) {
    return tl::unexpected("unexpected xwininfo output: " + r->out);
  }
  return g;
}

// Gives the width of the invisible shadow margins that GTK draws inside its own window. All zeros
// means that there are none or that the property could not be read.
Extents Display::frame_extents(const std::string& window) {
  Extents e;
  // sway knows the window's own geometry (xdg_surface.set_window_geometry): its
  // rectangle leaves the shadows out already.
  if (wayland()) return e;
  auto r = x_command({"xprop", "-id", window, "_GTK_FRAME_EXTENTS"});
  if (!r || r->status != 0) {
    return e;
  }
  auto eq = r->out.find('=');
  if (eq == std::string::npos) {
    return e;
  }
  // A line ending in "= 26, 26, 23, 29" becomes left 26, right 26, top 23 and bottom 29 once the
  // commas are spaces. That order is fixed by the property.
  std::string values = r->out.substr(eq + 1);
  std::replace(values.begin(), values.end(), ',', ' ');
  std::istringstream in(values);
  in >> e.left >> e.right >> e.top >> e.bottom;
  // If one number is missing, the ones already read are thrown away too, so the result is not a
  // mix of real and zero margins.
  if (!in) {
    return Extents{};
  }
  return e;
}

// Takes the shadows off the window rectangle. A window of 852 by 655 at (100, 50) with margins 26,
// 26, 23 and 32 has its content at (126, 73), 800 by 600.
Result<Geometry> Display::content_geometry(const std::string& window) {
  auto g = geometry(window);
  if (!g) {
    return g;
  }
  Extents e = frame_extents(window);
  return Geometry{g->x + e.left, g->y + e.top, g->width - e.left - e.right,
                  g->height - e.top - e.bottom};
}

Result<std::string> Display::identity(const std::string& window) {
  if (wayland()) {
    const nlohmann::json node = sway_window(window);
    if (!node.is_object()) return tl::unexpected("no window " + window);
    return node.value("app_id", std::string());
  }
  // WM_CLASS(STRING) = "instance", "class"
  auto r = x_command({"xprop", "-id", window, "WM_CLASS"});
  if (!r || r->status != 0) return tl::unexpected("xprop failed for " + window);
  // The class is the last quoted string, so it is searched from the end: for "quenlo", "Quenlo"
  // the result is Quenlo. The second search is skipped when there is no quote at all.
  const size_t last = r->out.rfind('"');
  const size_t before = last == std::string::npos ? last : r->out.rfind('"', last - 1);
  if (before == std::string::npos) return tl::unexpected("no WM_CLASS: " + r->out);
  return r->out.substr(before + 1, last - before - 1);
}

// Uses X11 tools only. The id is stored on the client leader window and not on the window itself,
// so it takes two lookups. Each failed step gives an empty string, the same as an id that is
// empty.
std::string Display::startup_id(const std::string& window) {
  // WM_CLIENT_LEADER(WINDOW): window id # 0x1a00001
  auto leader = x_command({"xprop", "-id", window, "WM_CLIENT_LEADER"});
  if (!leader || leader->status != 0) return "";
  const auto hash = leader->out.find("# ");
  if (hash == std::string::npos) return "";
  const std::string id = trim(leader->out.substr(hash + 2));
  // _NET_STARTUP_ID(UTF8_STRING) = "..."
  auto r = x_command({"xprop", "-id", id, "_NET_STARTUP_ID"});
  if (!r || r->status != 0) return "";
  const auto open = r->out.find('"');
  const auto close = r->out.rfind('"');
  // With fewer than two quotes both searches meet at the same place or find nothing, and there is
  // no string to cut out.
  return open == std::string::npos || close <= open ? ""
                                                    : r->out.substr(open + 1, close - open - 1);
}

Result<bool> Display::fullscreen(const std::string& window) {
  if (wayland()) {
    const nlohmann::json node = sway_window(window);
    if (!node.is_object()) return tl::unexpected("no window " + window);
    return node.value("fullscreen_mode", 0) != 0;
  }
  auto r = x_command({"xprop", "-id", window, "_NET_WM_STATE"});
  if (!r || r->status != 0) return tl::unexpected("xprop failed for " + window);
  // A window that never had a state simply lacks the property; xprop then prints a line without
  // this name and the answer is false, not an error.
  return r->out.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

namespace {
// Merges the two ways a tool can fail, not running at all and exiting with a non-zero status, into
// one message, so that callers which need no output can return it directly.
Result<void> checked(const Result<CommandResult>& r, const std::string& what) {
  if (!r) {
    return tl::unexpected(what + ": " + r.error());
  }
  if (r->status != 0) {
    return tl::unexpected(what + " failed (" + std::to_string(r->status) + "): " + r->err);
  }
  return {};
}
}  // namespace

// The requested size is first enlarged by the frame's width and height. On X11 the shadow margins
// are added as well because windowsize sets the full window including them, the reverse of
// content_geometry: a width of 800 with no frame and margins of 26 on both sides asks for 852.
// Sway leaves shadows out of its sizes, so nothing is added there.
Result<void> Display::resize(const std::string& window, int width, int height, Geometry frame) {
  const int w = width + frame.width;
  const int h = height + frame.height;
  if (wayland()) {
    return sway("[con_id=" + window + "] resize set width " + std::to_string(w) + " px height " +
                std::to_string(h) + " px");
  }
  const Extents e = frame_extents(window);
  return checked(x_command({"xdotool", "windowsize", window, std::to_string(w + e.left + e.right),
                            std::to_string(h + e.top + e.bottom)}),
                 "windowsize");
}

Result<void> Display::activate(const std::string& window) {
  if (wayland()) return sway("[con_id=" + window + "] focus");
  // With --sync the tool returns only after the window has become active, so keys sent next do not
  // go to the window that had the focus before.
  return checked(x_command({"xdotool", "windowactivate", "--sync", window}), "windowactivate");
}

Result<void> Display::key(const std::string& keys) {
  if (wayland()) return wayland_keys({keys}, 0ms);
  return checked(x_command({"xdotool", "key", "--clearmodifiers", keys}), "key " + keys);
}

// All keys go through a single xdotool run, so the gap between them is the given pause and not the
// time a new process takes to start. The pauses together have to fit into the 30 s limit.
Result<void> Display::keys(const std::vector<std::string>& keys, Ms pause) {
  if (wayland()) return wayland_keys(keys, pause);
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers", "--delay",
                                   std::to_string(pause.count())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return checked(x_command(argv, 30s), "key");
}

Result<void> Display::type(const std::string& text) {
  // The "--" keeps text that begins with a dash from being read as an option.
  if (wayland()) return checked(x_command({"wtype", "-d", "20", "--", text}), "wtype");
  return checked(x_command({"xdotool", "type", "--delay", "20", text}), "type");
}

Result<void> Display::mouse_move(int x, int y) {
  if (wayland()) return pointer("move " + std::to_string(x) + " " + std::to_string(y));
  return checked(
      x_command({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}),
      "mousemove");
}

Result<void> Display::click(int x, int y, int button, int repeat) {
  if (wayland()) {
    // The pointer has to arrive before the button goes down; if any step fails, its error is
    // returned and the rest is not tried.
    if (auto moved = mouse_move(x, y); !moved) return moved;
    for (int i = 0; i < repeat; ++i) {
      // Pauses only between clicks, with the same 80 ms that the xdotool call below uses, so a
      // repeat of 2 makes a double click on both backends.
      if (i > 0) std::this_thread::sleep_for(80ms);
      const std::string b = std::to_string(button);
      if (auto down = pointer("down " + b); !down) return down;
      if (auto up = pointer("up " + b); !up) return up;
    }
    return {};
  }
  return checked(
      x_command({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
                 "--repeat", std::to_string(repeat), "--delay", "80", std::to_string(button)}),
      "click");
}

Result<void> Display::drag(int x1, int y1, int x2, int y2, int steps, DragPace pace) {
  // The step count is a divisor below, so zero or a negative value becomes one direct move.
  steps = std::max(steps, 1);
  if (wayland()) {
    // The same gesture as xdotool's below, step for step.
    auto move = [&](int x, int y) { return mouse_move(x, y); };
    if (auto r = move(x1, y1); !r) return r;
    if (auto r = pointer("down 1"); !r) return r;
    std::this_thread::sleep_for(pace.after_press);
    for (int i = 1; i <= steps; ++i) {
      // Multiplying before dividing keeps the rounding from adding up: from 10 to 20 in 4 steps
      // gives 12, 15, 17 and 20. The last step lands exactly on the end point.
      if (auto r = move(x1 + (x2 - x1) * i / steps, y1 + (y2 - y1) * i / steps); !r) return r;
      // The first quick_steps moves follow one another without a pause; only later ones are slowed
      // down.
      if (i > pace.quick_steps) std::this_thread::sleep_for(pace.between_steps);
    }
    std::this_thread::sleep_for(pace.before_release);
    return pointer("up 1");
  }
  // xdotool's sleep takes seconds, so 150 ms becomes "0.150000".
  auto seconds = [](Ms pause) { return std::to_string(static_cast<double>(pause.count()) / 1000); };
  // The whole gesture is one xdotool command line, so no process start falls between press, moves
  // and release to stretch the timing. The moves inside carry no --sync.
  std::vector<std::string> argv = {
      "xdotool",   "mousemove", "--sync", std::to_string(x1),       std::to_string(y1),
      "mousedown", "1",         "sleep",  seconds(pace.after_press)};
  for (int i = 1; i <= steps; ++i) {
    argv.insert(argv.end(), {"mousemove", std::to_string(x1 + (x2 - x1) * i / steps),
                             std::to_string(y1 + (y2 - y1) * i / steps)});
    if (i > pace.quick_steps) argv.insert(argv.end(), {"sleep", seconds(pace.between_steps)});
  }
  argv.insert(argv.end(), {"sleep", seconds(pace.before_release), "mouseup", "1"});
  return checked(x_command(argv, 30s), "drag");
}

// Saves a PNG, which stays as an artifact, and returns the pixels. The window name "root" means
// the whole screen on both backends. For a single window on Wayland, a screen region is captured,
// so anything lying over the window is in the picture too.
Result<Image> Display::screenshot(const fs::path& png, const std::string& window) {
  std::vector<std::string> argv = {"import", "-window", window, png.string()};
  if (wayland()) {
    argv = {"grim", png.string()};
    if (window != "root") {
      auto g = geometry(window);
      if (!g) return tl::unexpected(g.error());
      argv = {"grim", "-g",
              std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) +
                  "x" + std::to_string(g->height),
              png.string()};
    }
  }
  auto shot = x_command(argv, 30s);
  if (auto ok = checked(shot, argv[0]); !ok) {
    return tl::unexpected(ok.error());
  }
  // PPM on standard output can be parsed with a few lines of code, without a PNG decoder. The
  // depth of 8 is what parse_ppm insists on.
  auto ppm = run_command({"convert", png.string(), "-depth", "8", "ppm:-"}, {}, 30s);
  if (auto ok = checked(ppm, "convert"); !ok) {
    return tl::unexpected(ok.error());
  }
  return parse_ppm(ppm->out);
}

// --- Demo service -------------------------------------------------------------------

nlohmann::json Report::json() const {
  // Parsing without exceptions: a body that is not JSON gives a null value, which the test can
  // compare, instead of throwing out of it.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// Starts a second demo server on the same host name but another port, which browsers treat as a
// different origin. The caller owns the process; dropping the pointer stops the server.
Result<std::unique_ptr<Process>> start_other_origin_service(const std::string& port) {
  SpawnOptions spawn;
  spawn.argv = {(binary_dir() / "bin" / "quenlo-demo").string(), "--port", port, "--quiet"};
  spawn.stderr_path = artifacts_dir() / "other-origin.err";
  auto process = Process::spawn(spawn);
  if (!process) return tl::unexpected(process.error());
  auto other = std::make_unique<Process>(std::move(*process));
  HttpsClient client(build::kDevCertPem);
  // An answer with status 200 for a known script shows that both the TLS side and the routes are
  // working, which a mere open port would not.
  const bool answers = wait_until(
      [&] {
        auto r = client.get("https://" + std::string(build::kServiceHost) + ":" + port +
                            "/test/report.js");
        return r && r->status == 200;
      },
      20s, 200ms);
  if (!answers)
    return tl::unexpected("the second demo service did not start: " + other->stderr_text());
  return other;
}

DemoService::DemoService() : m_client(build::kDevCertPem) {}

DemoService::~DemoService() { m_process.terminate(); }

// Returns only once the server answers, so a test can load pages at once. Extra arguments come
// last on the command line.
Result<std::unique_ptr<DemoService>> DemoService::start(const DemoOptions& options,
                                                        const fs::path& log) {
  std::unique_ptr<DemoService> demo(new DemoService());
  SpawnOptions spawn;
  spawn.argv = {(binary_dir() / "bin" / "quenlo-demo").string(), "--port", build::kServicePort};
  if (!options.start_page.empty()) {
    spawn.argv.insert(spawn.argv.end(), {"--start", options.start_page});
  }
  if (options.releases_dir) {
    spawn.argv.insert(spawn.argv.end(), {"--releases", options.releases_dir->string()});
  }
  spawn.argv.insert(spawn.argv.end(), options.extra_args.begin(), options.extra_args.end());
  spawn.stdout_path = log;
  spawn.stderr_path = log.string() + ".err";
  auto process = Process::spawn(spawn);
  if (!process) {
    return tl::unexpected(process.error());
  }
  demo->m_process = std::move(*process);

  bool ready = wait_until(
      [&] {
        // A server that has already stopped will never answer, so this ends the wait early instead
        // of using up the 20 s. The result is then true without being ready, which is why
        // running() has to be checked before ready below.
        if (!demo->m_process.running()) {
          return true;
        }
        auto r = demo->control("GET", "/requests");
        return r && r->status == 200;
      },
      20s, 50ms);
  if (!demo->m_process.running()) {
    return tl::unexpected("the demo service stopped: " + demo->m_process.stderr_text());
  }
  if (!ready) {
    return tl::unexpected(std::string("the demo service does not answer"));
  }
  return demo;
}

std::string DemoService::base_url() const {
  return std::string("https://") + build::kServiceHost + ":" + build::kServicePort;
}

// Only a failed transfer is an error here; any HTTP status comes back as a response, so callers
// compare the status themselves. The header marks the request as one for the server's control
// interface.
Result<HttpResponse> DemoService::control(const std::string& method, const std::string& path) {
  HttpRequest request(method, base_url() + path);
  request.headers = {control_header()};
  return m_client.send(request);
}

// Long polling: the server is asked to hold each request for at most 10 s, and the loop repeats
// until the deadline. A timeout of 25 s asks for waits of about 10, 10 and 5 s. No report by then
// gives an empty result.
std::optional<Report> DemoService::report(const std::string& key, Ms timeout, int after) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    // After the deadline the remaining time is negative; clamping to zero still allows a last
    // request that returns at once, so a zero timeout asks whether the report is there already.
    Ms wait = std::clamp(left, 0ms, Ms(10s));
    HttpRequest request("GET", base_url() + "/report/" + key +
                                   "?wait=" + std::to_string(wait.count()) +
                                   "&after=" + std::to_string(after));
    request.headers = {control_header()};
    // The client waits 10 s longer than the server was told to, so a request that is merely being
    // held is not cut off.
    request.timeout = wait + 10s;
    auto r = m_client.send(request);
    if (r && r->status == 200) {
      trace("report " + key + ": " + r->body.substr(0, 200));
      Report report;
      report.body = r->body;
      report.count = std::atoi(r->header("x-report-count").c_str());
      report.time_ms = std::atof(r->header("x-report-time").c_str());
      return report;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    // A request that failed, for instance because the connection was refused, can return
    // immediately. The pause keeps the loop from spinning.
    if (!r) {
      std::this_thread::sleep_for(100ms);
    }
  }
}

// A null value stands both for no report in time and for one whose body is not JSON.
nlohmann::json DemoService::report_json(const std::string& key, Ms timeout, int after) {
  auto r = report(key, timeout, after);
  return r ? r->json() : nlohmann::json();
}

// Only 204 counts as cleared, so any other answer, like a failed request, gives false.
bool DemoService::clear_report(const std::string& key) {
  auto r = control("DELETE", "/report/" + key);
  return r && r->status == 204;
}

bool DemoService::clear_reports() {
  auto r = control("DELETE", "/report");
  return r && r->status == 204;
}

std::vector<RequestRecord> DemoService::requests() {
  std::vector<RequestRecord> records;
  auto r = control("GET", "/requests");
  if (!r || r->status != 200) {
    return records;
  }
  auto list = nlohmann::json::parse(r->body, nullptr, false);
  // Also catches a body that did not parse, since a discarded value is no array.
  if (!list.is_array()) {
    return records;
  }
  for (const auto& e : list) {
    // Missing fields become empty or zero. The values are placed by position, so this order has to
    // follow the members of RequestRecord.
    records.push_back({e.value("method", ""), e.value("path", ""), e.value("query", ""),
                       e.value("host", ""), e.value("user_agent", ""), e.value("time_ms", 0.0),
                       e.value("range", "")});
  }
  return records;
}

// Compares method and path for equality and does not look at the query, which is a field of its
// own. If the log cannot be fetched the count is 0, just as for no requests.
int DemoService::count_requests(const std::string& method, const std::string& path) {
  auto records = requests();
  return static_cast<int>(
      std::count_if(records.begin(), records.end(),
                    [&](const RequestRecord& r) { return r.method == method && r.path == path; }));
}

bool DemoService::clear_requests() {
  auto r = control("DELETE", "/requests");
  return r && r->status == 204;
}

// --- Home ---------------------------------------------------------------------------

Result<std::unique_ptr<PrivateHome>> PrivateHome::create() {
  std::string pattern = (fs::temp_directory_path() / "quenlo-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected("cannot make a temporary home: " + std::string(std::strerror(errno)));
  }
  std::unique_ptr<PrivateHome> home(new PrivateHome());
  // From here on the object owns the folder, so an error return below removes it again through the
  // destructor.
  home->m_tmp = pattern;
  home->m_home = home->m_tmp / "home";
  std::error_code ec;
  for (const char* sub : {".local/share", ".config", ".cache", "Downloads"}) {
    fs::create_directories(home->m_home / sub, ec);
  }
  fs::create_directories(home->m_tmp / "run", ec);
  // The runtime folder must be open to its owner alone; programs that follow the XDG rules may
  // refuse one with wider permissions.
  fs::permissions(home->m_tmp / "run", fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    return tl::unexpected("cannot set up a temporary home: " + ec.message());
  }
  // GLib finds the Downloads folder through user-dirs.dirs, not through the environment.
  std::ofstream(home->m_home / ".config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << home->downloads_dir().string() << "\"\n";
  return home;
}

PrivateHome::~PrivateHome() {
  std::error_code ec;
  fs::remove_all(m_tmp, ec);
}

// Each XDG folder is set explicitly, though some would follow from HOME, because values inherited
// from the user's session would otherwise win and lead a program to real user data.
Env PrivateHome::env() const {
  return {{"HOME", m_home.string()},
          {"XDG_DATA_HOME", (m_home / ".local/share").string()},
          {"XDG_CONFIG_HOME", (m_home / ".config").string()},
          {"XDG_CACHE_HOME", (m_home / ".cache").string()},
          {"XDG_RUNTIME_DIR", (m_tmp / "run").string()},
          {"XDG_DOWNLOAD_DIR", downloads_dir().string()}};
}

// --- Fixture ------------------------------------------------------------------------

void E2ETest::SetUp() {
  fs::path artifacts = artifacts_dir();
  std::error_code ec;
  // Empties what an earlier run of the same test left behind, so logs and pictures found later
  // belong to this run.
  for (const auto& entry : fs::directory_iterator(artifacts, ec)) {
    fs::remove_all(entry.path(), ec);
  }

  auto home = PrivateHome::create();
  // A failed assertion leaves SetUp at once and the test body is skipped, but TearDown still runs.
  // It must therefore cope with a display or demo that was never created.
  ASSERT_TRUE(home) << home.error();
  m_home = std::move(*home);

  if (m_setup.start_display) {
    auto display = Display::start(m_setup.display, artifacts);
    ASSERT_TRUE(display) << display.error();
    m_display = std::move(*display);
  }
  if (m_setup.start_demo) {
    auto demo = DemoService::start(m_setup.demo, artifacts / "demo.log");
    ASSERT_TRUE(demo) << demo.error();
    m_demo = std::move(*demo);
  }
}

void E2ETest::TearDown() {
  // The picture is taken first, while the programs are still on the screen.
  if (HasFailure() && m_display) {
    auto shot = screenshot("failure");
    if (shot) {
      std::cerr << "screen at failure: " << (artifacts_dir() / "failure.png") << "\n";
    }
  }
  // The programs are stopped in reverse order, so one that was started to work with an earlier one
  // goes first.
  for (auto it = m_launched.rbegin(); it != m_launched.rend(); ++it) {
    (*it)->terminate();
  }
  // Read after the programs have stopped, so messages from their shutdown are included.
  if (HasFailure()) {
    for (const auto& p : m_launched) {
      std::string err = p->stderr_text();
      if (!err.empty()) {
        std::cerr << "--- stderr of " << p->name() << " (pid " << p->pid() << ")\n" << err;
      }
    }
  }
  // The home goes last because programs and services may use its folders for as long as they run.
  m_launched.clear();
  m_demo.reset();
  m_display.reset();
  m_home.reset();
}

// The releases path has to be in m_setup before SetUp starts the demo server, hence the
// constructor. A fatal assertion cannot be used in a constructor, so a failure leaves m_root empty
// and SetUp reports it.
ReleasesE2ETest::ReleasesE2ETest(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) m_root = pattern;
  m_setup.demo.releases_dir = m_root / "releases";
}

void ReleasesE2ETest::SetUp() {
  ASSERT_FALSE(m_root.empty()) << "no temporary folder";
  // Created before the base class starts the demo server, which is given this path on its command
  // line.
  fs::create_directories(m_root / "releases");
  E2ETest::SetUp();
}

void ReleasesE2ETest::TearDown() {
  // The base class stops the server and the programs first, so nothing uses the folder any more
  // when the hook runs and the tree is removed.
  E2ETest::TearDown();
  before_removing_root();
  std::error_code ec;
  if (!m_root.empty()) fs::remove_all(m_root, ec);
}

Env E2ETest::program_env(bool with_display) const {
  Env env = m_home->env();
  if (with_display && m_display) {
    for (auto& e : m_display->env()) {
      env.push_back(e);
    }
  }
  return env;
}

// Starts a program inside the test's home and display and keeps it until TearDown. The returned
// pointer belongs to the fixture. If the start fails, the test is marked as failed and the result
// is null, so callers that go on must check it.
Process* E2ETest::launch(const LaunchOptions& options) {
  // The program named for this launch comes first, then the one set for the whole fixture, then
  // the built "quenlo" binary.
  fs::path program = !options.program.empty()   ? options.program
                     : !m_setup.program.empty() ? m_setup.program
                                                : binary_dir() / "bin" / "quenlo";
  SpawnOptions spawn;
  spawn.argv = {program.string()};
  spawn.argv.insert(spawn.argv.end(), options.args.begin(), options.args.end());
  spawn.env_set = program_env(options.with_display);
  // Added last, and spawn lets later values win, so a test can override the home and display
  // settings.
  spawn.env_set.insert(spawn.env_set.end(), options.env_set.begin(), options.env_set.end());
  spawn.env_unset = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
  if (m_display) spawn.env_unset = m_display->env_unset();
  // program_env adds no display in this case, and these names are removed from the inherited
  // environment, so the program finds neither a display nor a session bus even when the shell
  // running the tests has them.
  if (!options.with_display || !m_display) {
    spawn.env_unset.insert(spawn.env_unset.end(),
                           {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
  }
  // The engine's sandbox stays on in every test, whatever the shell that runs them says
  // (a test that means to turn it off sets the variable itself).
  spawn.env_unset.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  spawn.env_unset.insert(spawn.env_unset.end(), options.env_unset.begin(), options.env_unset.end());
  // The running number keeps the logs apart: launching quenlo twice gives "quenlo-1.out" and
  // "quenlo-2.out".
  std::string stem = program.filename().string() + "-" + std::to_string(m_launched.size() + 1);
  spawn.stdout_path = artifacts_dir() / (stem + ".out");
  spawn.stderr_path = artifacts_dir() / (stem + ".err");
  auto process = Process::spawn(spawn);
  if (!process) {
    ADD_FAILURE() << process.error();
    return nullptr;
  }
  // Each Process has its own allocation, so pointers handed out earlier stay valid when the vector
  // grows.
  m_launched.push_back(std::make_unique<Process>(std::move(*process)));
  return m_launched.back().get();
}

// Waits for two separate signs: the window shows that the program is up, and the "loaded" report
// shows that the page has run its script and reached the demo server. It therefore needs both a
// display and a demo service, and the program's stderr is added to each error once it has started.
Result<std::string> E2ETest::launch_and_wait_loaded(const std::string& title,
                                                    const LaunchOptions& options) {
  Process* app = launch(options);
  if (app == nullptr) {
    return tl::unexpected(std::string("the program did not start"));
  }
  auto window = display().wait_for_window(title);
  if (!window) {
    return tl::unexpected(window.error() + (app->running() ? "" : " (the program exited)") + "\n" +
                          app->stderr_text());
  }
  if (!demo().report("loaded")) {
    return tl::unexpected("the start page did not report \"loaded\"\n" + app->stderr_text());
  }
  return *window;
}

Result<Image> E2ETest::screenshot(const std::string& name, const std::string& window) {
  return display().screenshot(artifacts_dir() / (name + ".png"), window);
}

Result<std::string> E2ETest::open_about_by_action() {
  // Calls the application's action over D-Bus, so the test does not depend on where a menu is or
  // how it is opened. display().env() carries the bus address, which sends the call to the
  // instance on this display and not to one in the user's session.
  auto opened =
      run_command({"gdbus", "call", "--session", "--dest", "com.quenlo.desktop", "--object-path",
                   "/com/quenlo/desktop", "--method", "org.freedesktop.Application.ActivateAction",
                   "about", "@av []", "@a{sv} {}"},
                  display().env());
  if (!opened) return tl::unexpected(opened.error());
  if (opened->status != 0) return tl::unexpected("the about action failed: " + opened->err);
  return display().wait_for_window("^About Quenlo$", std::chrono::seconds(20));
}

// Reduces text to letters, digits and ".", "?" and ",", with each run of other characters as one
// space and none at either end: "  Version: 1.2 (beta)" becomes "Version 1.2 beta". Both sides of
// a comparison have to pass through it.
std::string normalized_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    // isalnum is defined only for unsigned char values, so bytes above 127 would be undefined
    // behaviour without the cast.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '?' || c == ',') {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Keeps what the program itself wrote to stderr: blank lines and messages that begin with the name
// of a WebKit helper process are dropped. Other lines are kept unchanged.
std::string program_messages(const std::string& text) {
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // GLib starts a critical with "(name:pid)" and a warning with "** (name:pid)".
    const std::string_view from = std::string_view(line).substr(line.rfind("** ", 0) == 0 ? 3 : 0);
    if (line.empty() || from.starts_with("(WebKitWebProcess:") ||
        from.starts_with("(WebKitNetworkProcess:")) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// OCR often joins or splits words, so the expected and the recognised text are compared without
// spaces; "Clear data" is then also found when it was read as "Cleardata".
std::string squeezed(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

// Reads a window through the accessibility bus with a helper program, again and again until the
// expected text appears. If it does not, the test is marked as failed but goes on, and the last
// text read is returned in normalised form.
std::string E2ETest::read_window_text(const std::string& window, const std::string& expected) {
  if (!display().accessible()) {
    ADD_FAILURE() << "the display was started without accessibility";
    return "";
  }
  const std::string wanted = normalized_text(expected);
  const std::string reader = (binary_dir() / "bin" / "quenlo-accessible-text").string();
  std::string text;
  std::string why;
  int pid = 0;  // a window's process does not change; its title may
  const bool read = wait_until(
      [&] {
        if (pid <= 0) pid = display().pid(window);
        // Asked for in each round because the helper finds the window by its current title, and a
        // title can change while a page loads.
        auto title = display().title(window);
        if (!title || pid <= 0) {
          why = "no title or process for window " + window;
          return false;
        }
        auto r = display().x_command({reader, std::to_string(pid), *title});
        if (!r) {
          why = r.error();
          return false;
        }
        // Noted before the outcome is known; it is used only if time runs out, and then describes
        // the last attempt.
        why = "\"" + *title + "\" of process " + std::to_string(pid) + ": " + r->err;
        text = normalized_text(r->out);
        return r->status == 0 && text.find(wanted) != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(250));
  if (!read) ADD_FAILURE() << "\"" << wanted << "\" was not read in " << why;
  return text;
}

// Reads a window from its picture, for text that has to be seen on the screen. Unlike
// read_window_text it does not fail the test when the text is missing: the last text recognised is
// returned and the caller has to check it.
std::string E2ETest::ocr_window_text(const std::string& window, const std::string& expected,
                                     const std::string& crop) {
  // OCR reads large dark-on-light text best: the window three times its size, in grey.
  const fs::path shot = artifacts_dir() / "read.png";
  const fs::path large = artifacts_dir() / "read-ocr.png";
  const std::string wanted = squeezed(normalized_text(expected));
  std::string text;
  wait_until(
      [&] {
        if (!display().screenshot(shot, window)) return false;
        std::vector<std::string> convert = {"convert", shot.string()};
        // Cropping leaves the old canvas size and offset in the image; +repage resets them so that
        // the next steps see only the cut-out part.
        if (!crop.empty()) convert.insert(convert.end(), {"-crop", crop, "+repage"});
        convert.insert(convert.end(), {"-colorspace", "Gray", "-resize", "300%", large.string()});
        auto scaled = run_command(convert);
        if (!scaled || scaled->status != 0) return false;
        // Page mode 11 looks for scattered text in no particular order, which suits a window with
        // separate labels and buttons better than a page of paragraphs.
        auto ocr = run_command({"tesseract", large.string(), "stdout", "--psm", "11"}, {},
                               std::chrono::seconds(60));
        if (!ocr || ocr->status != 0) return false;
        text = normalized_text(ocr->out);
        return squeezed(text).find(wanted) != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(500));
  return text;
}

}  // namespace quenlo::e2e
