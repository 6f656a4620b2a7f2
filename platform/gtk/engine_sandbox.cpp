#include "platform/gtk/engine_sandbox.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/subprocess.h"

namespace quenlo::platform::gtk::engine_sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// The most of the trial's error output kept; the rest is read and dropped, so a helper
// that writes without end neither fills this process nor blocks on a full pipe.
constexpr size_t kKeptErrors = 4096;
// The longest reason shown.
constexpr size_t kReasonLength = 200;

// The first non-empty line of `text`, with every byte that is not printable ASCII
// turned into '?', cut to kReasonLength.
std::string first_line(const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string line;
    for (size_t i = start; i < end && line.size() < kReasonLength; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      line += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty() || end >= text.size()) return line;
    start = end + 1;
  }
}

// A pipe's read end holding `bytes`, its write end closed: what bubblewrap reads a
// seccomp program from.
std::optional<UniqueFd> pipe_holding(const void* bytes, size_t size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  if (write(writer.get(), bytes, size) != static_cast<ssize_t>(size)) return std::nullopt;
  return reader;
}

// Reads `fd` until its end or `deadline`, keeping the first kKeptErrors bytes. False when
// the deadline came first.
bool read_until(int fd, Clock::time_point deadline, std::string& kept) {
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready < 0) return true;  // nothing more can be read
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    kept.append(buffer,
                std::min(static_cast<size_t>(n), kKeptErrors - std::min(kKeptErrors, kept.size())));
  }
}

// The engine's reading of its switch: set to anything but "0", the empty value included.
bool switch_on(const char* name) {
  const char* value = g_getenv(name);
  return value != nullptr && std::strcmp(value, "0") != 0;
}

struct ProcessVerdict {
  bool made = false;
  Verdict verdict;
};
ProcessVerdict& process_verdict() {
  static ProcessVerdict verdict;
  return verdict;
}

}  // namespace

Inputs Inputs::from_process() {
  Inputs inputs;
  inputs.disabled_by_environment = switch_on(kDisableVariable);
  inputs.in_flatpak = g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
  // The engine's own test: SNAP alone is set by too many other things.
  inputs.in_snap = g_getenv("SNAP") && g_getenv("SNAP_NAME") && g_getenv("SNAP_REVISION");
  return inputs;
}

Verdict probe(const Inputs& inputs) {
  // 1. What the environment decides without a trial.
  if (inputs.disabled_by_environment) {
    return {false, std::string(kDisableVariable) + " is set"};
  }
  if (inputs.in_flatpak) return {true, ""};
  if (inputs.in_snap) return {false, "under Snap the engine leaves pages to Snap's confinement"};
  // 2. The helpers the engine starts by their fixed paths: a missing one aborts the
  // program at the first web process.
  for (const auto& [path, package] :
       {std::pair{inputs.bwrap, "bubblewrap"}, std::pair{inputs.dbus_proxy, "xdg-dbus-proxy"}}) {
    if (access(path.c_str(), X_OK) != 0) {
      return {false,
              path + " cannot be run (" + std::strerror(errno) + "; install " + package + ")"};
    }
  }
  // 3. The trial: the namespaces, mounts and seccomp filter the engine's launch of the web
  // process asks bubblewrap for, around a command that does nothing. Its seccomp program
  // allows every call: what is tried is that a filter can be installed at all.
  const sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  auto seccomp = pipe_holding(&allow_all, sizeof allow_all);
  int errors[2];
  if (!seccomp || pipe2(errors, O_CLOEXEC) != 0) {
    return {false, std::string("cannot try bubblewrap: ") + std::strerror(errno)};
  }
  UniqueFd error_reader(errors[0]);
  UniqueFd error_writer(errors[1]);
  ChildOptions options;
  options.argv = {inputs.bwrap,
                  "--die-with-parent",
                  "--unshare-pid",
                  "--unshare-uts",
                  "--unshare-net",
                  "--unshare-ipc",
                  "--ro-bind",
                  "/",
                  "/",
                  "--proc",
                  "/proc",
                  "--dev",
                  "/dev",
                  "--tmpfs",
                  "/tmp",
                  "--seccomp",
                  "3",
                  "true"};
  options.errors = error_writer.get();
  options.passed = {seccomp->get()};
  auto child = start_child(options);
  error_writer = UniqueFd();
  if (!child) return {false, first_line(child.error().message)};

  const Clock::time_point deadline = Clock::now() + inputs.deadline;
  std::string said;
  const bool ended = read_until(error_reader.get(), deadline, said);
  Result<std::optional<ChildExit>> exit;
  if (ended) exit = child->wait_until(deadline);
  if (!exit || !exit->has_value()) {
    child->kill_and_wait();
    return {false, "bubblewrap did not finish its trial within " +
                       std::to_string(inputs.deadline.count()) + " ms"};
  }
  if ((*exit)->success()) return {true, ""};
  std::string line = first_line(said);
  return {false, line.empty() ? (*exit)->describe("bubblewrap") : line};
}

void configure(WebKitWebContext* context) {
  ProcessVerdict& verdict = process_verdict();
  if (!verdict.made) {
    verdict.verdict = probe(Inputs::from_process());
    verdict.made = true;
  }
  if (!verdict.verdict.sandboxed) return;
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The engine gives its web process the Wayland socket as a name in XDG_RUNTIME_DIR;
  // WAYLAND_DISPLAY may also name the socket by its full path (libwayland takes either),
  // and without that path in the sandbox the page's process cannot reach the display.
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && g_path_is_absolute(wayland) &&
      compat::is_wayland(gdk_display_get_default())) {
    webkit_web_context_add_path_to_sandbox(context, wayland, FALSE);
  }
}

std::string describe() {
  const ProcessVerdict& verdict = process_verdict();
  if (!verdict.made || verdict.verdict.sandboxed) return "";
  return "The page runs without the engine's sandbox: " + verdict.verdict.reason;
}

}  // namespace quenlo::platform::gtk::engine_sandbox
