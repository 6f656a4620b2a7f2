// The harness's Wayland display: a headless sway with a virtual pointer on its seat. The
// rest of the harness (harness.cpp) calls these parts of Display when its backend is
// Wayland.
//
// sway refuses to run as root, so it runs as nobody with a runtime folder of its own
// (0700, nobody's); the program and the tools, as root, reach its sockets all the same.
// Its headless backend draws with pixman into memory and has no input devices: wtype
// brings a keyboard for each key it types, quenlo-test-pointer the pointer, for the
// display's whole life.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {

namespace fs = std::filesystem;

namespace {

// The unprivileged user sway runs as.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// One line from `fd`, waiting up to `timeout`; the line without its newline.
Result<std::string> read_answer(int fd, Ms timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(std::string("timed out"));
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) continue;
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return tl::unexpected(std::string("closed before a full line"));
    if (c == '\n') return line;
    line += c;
  }
}

// Every window of the tree (nodes that show a program's surface), depth first.
void collect_windows(const nlohmann::json& node, std::vector<const nlohmann::json*>& out) {
  if (!node.is_object()) return;
  if (node.contains("app_id") || node.contains("shell")) out.push_back(&node);
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (!node.contains(children)) continue;
    for (const auto& child : node[children]) collect_windows(child, out);
  }
}

// The first file in `dir` whose name starts with `prefix` and is not a lock file.
std::string find_socket(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.find(".lock") == std::string::npos &&
        entry.is_socket(ec)) {
      return entry.path().string();
    }
  }
  return {};
}

}  // namespace

Result<void> Display::start_wayland(Display& display, const Options& options,
                                    const fs::path& logs) {
  // The compositor's runtime folder, which only it may enter.
  std::string pattern = (fs::temp_directory_path() / "quenlo-sway-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected("cannot make sway's runtime folder: " +
                          std::string(std::strerror(errno)));
  }
  display.m_runtime_dir = pattern;
  const fs::path config = display.m_runtime_dir / "config";
  {
    std::ofstream out(config);
    // Every window floats, as on a desktop: it keeps the size it asks for and can be
    // moved; no borders or title bars of the compositor's own.
    out << "output HEADLESS-1 resolution " << options.width << "x" << options.height
        << " position 0 0\n"
        << "default_border none\n"
        << "default_floating_border none\n"
        << "for_window [app_id=\".*\"] floating enable\n"
        << "focus_on_window_activation focus\n"
        << "xwayland disable\n";
  }
  if (::chown(display.m_runtime_dir.c_str(), kNobody, kNogroup) != 0 ||
      ::chmod(display.m_runtime_dir.c_str(), 0700) != 0 || ::chmod(config.c_str(), 0644) != 0) {
    return tl::unexpected("cannot prepare sway's runtime folder: " +
                          std::string(std::strerror(errno)));
  }

  // A session bus first: the program and sway's clients find it in the environment.
  int bpipe[2];
  if (::pipe2(bpipe, O_CLOEXEC) != 0) return tl::unexpected(std::string("pipe failed"));
  auto bus_runtime = make_bus_runtime_dir();
  if (!bus_runtime) {
    ::close(bpipe[0]);
    ::close(bpipe[1]);
    return tl::unexpected(bus_runtime.error());
  }
  display.m_bus_runtime_dir = *bus_runtime;
  SpawnOptions dbus;
  dbus.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
               "--print-address=" + std::to_string(bpipe[1])};
  dbus.env_set = {{"XDG_RUNTIME_DIR", display.m_bus_runtime_dir.string()}};
  dbus.keep_fds = {bpipe[1]};
  dbus.stderr_path = logs / "dbus.log";
  auto d = Process::spawn(dbus);
  ::close(bpipe[1]);
  if (!d) {
    ::close(bpipe[0]);
    return tl::unexpected(d.error());
  }
  display.m_dbus = std::move(*d);
  auto address = read_answer(bpipe[0], 20s);
  ::close(bpipe[0]);
  if (!address || address->empty()) {
    return tl::unexpected("dbus-daemon did not start: " + display.m_dbus.stderr_text());
  }
  display.m_bus = *address;

  SpawnOptions sway;
  // setpriv drops to nobody and asks again to die with the test: a change of user
  // clears the parent-death signal the harness set.
  sway.argv = {"setpriv",
               "--reuid=" + std::to_string(kNobody),
               "--regid=" + std::to_string(kNogroup),
               "--clear-groups",
               "--pdeathsig",
               "TERM",
               "sway",
               "--config",
               config.string()};
  sway.env_set = {{"XDG_RUNTIME_DIR", display.m_runtime_dir.string()},
                  {"WLR_BACKENDS", "headless"},
                  {"WLR_RENDERER", "pixman"},
                  {"WLR_LIBINPUT_NO_DEVICES", "1"},
                  {"HOME", display.m_runtime_dir.string()}};
  sway.env_unset = {"WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK", "I3SOCK"};
  sway.stderr_path = logs / "sway.log";
  auto w = Process::spawn(sway);
  if (!w) return tl::unexpected(w.error());
  display.m_wm = std::move(*w);
  // Ready once both sockets exist and sway answers on its IPC socket.
  const bool ready = wait_until(
      [&] {
        if (!display.m_wm.running()) return true;
        display.m_name = find_socket(display.m_runtime_dir, "wayland-");
        display.m_sway_socket = find_socket(display.m_runtime_dir, "sway-ipc.");
        if (display.m_name.empty() || display.m_sway_socket.empty()) return false;
        auto outputs = display.x_command({"swaymsg", "-t", "get_outputs"}, 5s);
        return outputs && outputs->status == 0;
      },
      20s, 50ms);
  if (!ready || !display.m_wm.running()) {
    return tl::unexpected("sway did not start: " + display.m_wm.stderr_text());
  }

  // The seat's pointer, for as long as the display lives.
  int commands[2];
  int answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return tl::unexpected(std::string("pipe failed"));
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return tl::unexpected(std::string("pipe failed"));
  }
  SpawnOptions pointer;
  pointer.argv = {(binary_dir() / "bin" / "quenlo-test-pointer").string(),
                  "--width",
                  std::to_string(options.width),
                  "--height",
                  std::to_string(options.height),
                  "--commands",
                  std::to_string(commands[0]),
                  "--answers",
                  std::to_string(answers[1])};
  pointer.env_set = display.env();
  pointer.keep_fds = {commands[0], answers[1]};
  pointer.stderr_path = logs / "pointer.log";
  auto p = Process::spawn(pointer);
  ::close(commands[0]);
  ::close(answers[1]);
  display.m_pointer_commands = commands[1];
  display.m_pointer_answers = answers[0];
  if (!p) return tl::unexpected(p.error());
  display.m_pointer = std::move(*p);
  auto hello = read_answer(display.m_pointer_answers, 20s);
  if (!hello || *hello != "ready") {
    return tl::unexpected("the virtual pointer did not start: " + display.m_pointer.stderr_text());
  }
  return {};
}

Result<void> Display::pointer(const std::string& command) {
  if (m_pointer_commands < 0) return tl::unexpected(std::string("no virtual pointer"));
  const std::string line = command + "\n";
  if (::write(m_pointer_commands, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return tl::unexpected("the virtual pointer is gone: " + m_pointer.stderr_text());
  }
  auto answer = read_answer(m_pointer_answers, 10s);
  if (!answer) return tl::unexpected("pointer " + command + ": " + answer.error());
  if (*answer != "ok") return tl::unexpected("pointer " + command + ": " + *answer);
  return {};
}

Result<void> Display::sway(const std::string& command) {
  auto r = x_command({"swaymsg", command});
  if (!r) return tl::unexpected("swaymsg: " + r.error());
  // swaymsg answers with a list of results and exits 0 even for a command that failed.
  auto results = nlohmann::json::parse(r->out, nullptr, false);
  const bool ok = r->status == 0 && results.is_array() && !results.empty() &&
                  std::all_of(results.begin(), results.end(),
                              [](const auto& e) { return e.value("success", false); });
  if (!ok) return tl::unexpected("swaymsg " + command + " failed: " + r->out + r->err);
  return {};
}

Result<nlohmann::json> Display::sway_tree() {
  auto r = x_command({"swaymsg", "-r", "-t", "get_tree"});
  if (!r || r->status != 0) {
    return tl::unexpected("swaymsg get_tree failed: " + (r ? r->err : r.error()));
  }
  auto tree = nlohmann::json::parse(r->out, nullptr, false);
  if (tree.is_discarded()) return tl::unexpected(std::string("swaymsg get_tree: not JSON"));
  return tree;
}

nlohmann::json Display::sway_window(const std::string& window) {
  auto tree = sway_tree();
  if (!tree) return nullptr;
  std::vector<const nlohmann::json*> windows;
  collect_windows(*tree, windows);
  for (const auto* node : windows) {
    if (std::to_string(node->value("id", -1)) == window) return *node;
  }
  return nullptr;
}

std::vector<std::string> Display::find_wayland_windows(const std::string& title,
                                                       bool only_visible) {
  std::vector<std::string> ids;
  auto tree = sway_tree();
  if (!tree) return ids;
  // Case-insensitive, as xdotool's search on X11.
  const std::regex pattern(title, std::regex::icase);
  std::vector<const nlohmann::json*> windows;
  collect_windows(*tree, windows);
  for (const auto* node : windows) {
    const auto& name = (*node)["name"];
    if (!name.is_string() || !std::regex_search(name.get<std::string>(), pattern)) continue;
    if (only_visible && !node->value("visible", false)) continue;
    ids.push_back(std::to_string(node->value("id", -1)));
  }
  return ids;
}

Result<void> Display::wayland_keys(const std::vector<std::string>& keys, Ms pause) {
  static const std::map<std::string, std::string> kModifiers = {
      {"ctrl", "Control_L"}, {"shift", "Shift_L"}, {"alt", "Alt_L"}, {"super", "Super_L"}};
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k > 0) std::this_thread::sleep_for(pause);
    // "ctrl+shift+r": modifiers held around the last key, released in reverse order.
    std::vector<std::string> parts;
    std::istringstream in(keys[k]);
    for (std::string part; std::getline(in, part, '+');) parts.push_back(part);
    if (parts.empty()) return tl::unexpected("no key in \"" + keys[k] + "\"");
    std::vector<std::string> held;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto modifier = kModifiers.find(parts[i]);
      held.push_back(modifier == kModifiers.end() ? parts[i] : modifier->second);
    }
    for (const std::string& m : held) {
      if (auto r = pointer("key " + m + " down"); !r) return r;
    }
    // Held for a moment, as a person (and xdotool) does: a program that acts on the
    // press after a round trip (an editing command the page left to the menu) has done
    // so before the release.
    if (auto r = pointer("key " + parts.back() + " down"); !r) return r;
    std::this_thread::sleep_for(100ms);
    if (auto r = pointer("key " + parts.back() + " up"); !r) return r;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (auto r = pointer("key " + *it + " up"); !r) return r;
    }
  }
  return {};
}

}  // namespace quenlo::e2e
