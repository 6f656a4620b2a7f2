// The end-to-end harness: runs the real program on a private display with a D-Bus
// session, against the demo service on the build's service port, with a throw-away home
// folder. The display is an X server (Xvfb) with a window manager (openbox), or a headless
// Wayland compositor (sway); tests drive the program the way a person would (keys,
// clicks and drags: xdotool on X11, wtype and a virtual pointer on Wayland), look at it
// (window geometry, screenshots) and read what the pages report back to the demo service.
// A test suite that holds for both display systems is parameterised by Backend and runs
// on each (INSTANTIATE_TEST_SUITE_P with kBothBackends).
//
// Use: derive a test from E2ETest (TEST_F), adjust `m_setup` in the constructor if needed,
// then launch() the program. Everything the harness starts is stopped when the test ends,
// also when it fails: each child runs in its own process group, its descendants are
// tracked through /proc, and every child dies with the test process (PR_SET_PDEATHSIG).
// Artifacts (screenshots, the program's output, the demo log) go to
// <build>/test-artifacts/<suite>/<test>/.
//
// Threads: the harness is single-threaded; use it from the test's thread only. Objects
// own the processes they start; a Process stops its process when destroyed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "tests/e2e/https_client.h"

namespace quenlo::e2e {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using Env = std::vector<std::pair<std::string, std::string>>;
template <class T>
using Result = tl::expected<T, std::string>;

// Generous bounds for a loaded machine; a test that passes never waits for them.
inline constexpr Ms kWindowTimeout = 45s;
inline constexpr Ms kReportTimeout = 30s;
inline constexpr Ms kExitTimeout = 20s;

// The build folder (QUENLO_BINARY_DIR) and the folder for this test's artifacts.
std::filesystem::path binary_dir();
std::filesystem::path artifacts_dir();

// How long a test watches for something that must not happen (an exit, a hidden window,
// a prompt, a request, a second window): one period for the whole suite.
inline constexpr Ms kQuietPeriod = std::chrono::seconds(4);

// Letters, digits and ". , ?", every run of other characters (line breaks, spacing that
// OCR reads differently) one space: text read off the screen, made comparable.
std::string normalized_text(const std::string& text);
// `text` without spaces: OCR drops some between small words ("3matches").
std::string squeezed(std::string text);

// What the program itself wrote to its standard error: `text` without the lines of the
// engine's helper processes, which share the stream ("(WebKitWebProcess:2): ..." and
// "** (WebKitWebProcess:2): WARNING ..."; at some quits the sandboxed web process prints a
// GLib-GObject-CRITICAL of its own, or that it lost the accessibility registry, about one
// run in ten under load) and without empty lines.
std::string program_messages(const std::string& text);

// A whole file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// --- Processes ----------------------------------------------------------------------

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
  Env env_set;                    // added to (or replacing in) this process's environment
  std::vector<std::string> env_unset;
  std::filesystem::path stdout_path;  // empty: /dev/null
  std::filesystem::path stderr_path;  // empty: /dev/null
  std::vector<int> keep_fds;          // descriptors the child inherits under their numbers
  bool traced = true;                 // named in the QUENLO_E2E_TRACE output
};

class Process {
 public:
  [[nodiscard]] static Result<Process> spawn(const SpawnOptions& options);
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return m_pid; }
  const std::string& name() const { return m_name; }
  // False once the process has ended (and been reaped).
  bool running();
  // The exit status once the process ends within `timeout`: the exit code, or 128 + the
  // signal number when a signal ended it. Nothing while it still runs.
  std::optional<int> wait(Ms timeout);
  // The process and every process below it (children, grandchildren...), by pid.
  std::vector<pid_t> tree() const;
  // SIGTERM to the process group and all descendants, SIGKILL after `grace`. Returns the
  // exit status. Safe to call twice.
  int terminate(Ms grace = 3s);
  // The text the process wrote, when its output went to a file.
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t m_pid = -1;
  std::string m_name;
  std::optional<int> m_status;
  bool m_traced = true;
  std::filesystem::path m_stdout;
  std::filesystem::path m_stderr;
};

// True while `pid` runs (a zombie no longer counts).
bool process_alive(pid_t pid);

struct CommandResult {
  int status = -1;  // as Process::wait; -1 when the command timed out (it was killed)
  std::string out;
  std::string err;
};
// Runs a short command to its end, capturing its output.
[[nodiscard]] Result<CommandResult> run_command(const std::vector<std::string>& argv,
                                                const Env& env = {}, Ms timeout = 15s);

// Polls `done` every `interval` until it holds or `timeout` passes; true if it held.
template <class F>
bool wait_until(F&& done, Ms timeout, Ms interval = 50ms);

// --- Releases -----------------------------------------------------------------------

// The development signing key in the source tree.
std::filesystem::path dev_key();

// Packs `bundle` with the build's quenlo-release as `version`, signed with `key`, for
// releases served at `base_url`, into the folder `out`; `extra` goes to the tool as well.
// The archive's path; empty, with a test failure, when the tool fails.
std::filesystem::path pack_release(const std::filesystem::path& bundle, const std::string& version,
                                   const std::filesystem::path& key, const std::string& base_url,
                                   const std::filesystem::path& out,
                                   const std::vector<std::string>& extra = {});

// Unpacks a release archive into `folder` (made if missing) as a user would, with tar.
// The bundle it held (<folder>/quenlo); empty, with a test failure, when tar fails or the
// bundle has no marker.
std::filesystem::path unpack_release(const std::filesystem::path& archive,
                                     const std::filesystem::path& folder);

// --- Screen -------------------------------------------------------------------------

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(Rgb other, int tolerance = 8) const;
};
std::ostream& operator<<(std::ostream& out, Rgb c);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row-major, 3 bytes per pixel
  Rgb at(int x, int y) const;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
// The invisible margins a client-side decorated window keeps around its content
// (_GTK_FRAME_EXTENTS; all zero when the window has none).
struct Extents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// How a drag goes: pauses after the press, between the steps (none after the first
// `quick_steps`: a flick) and before the release.
struct DragPace {
  Ms after_press = 100ms;
  Ms between_steps = 30ms;
  Ms before_release = 100ms;
  int quick_steps = 0;
};

enum class Backend { X11, Wayland };
// "X11", "Wayland": names for test parameters and messages.
const char* backend_name(Backend backend);
std::ostream& operator<<(std::ostream& out, Backend backend);
// Both display systems, for INSTANTIATE_TEST_SUITE_P(..., kBothBackends, backend_test_name).
inline const auto kBothBackends = ::testing::Values(Backend::X11, Backend::Wayland);
std::string backend_test_name(const ::testing::TestParamInfo<Backend>& info);

// A private display with a D-Bus session bus: an X server (Xvfb) with a window manager
// (openbox), or a headless Wayland compositor (sway, run as an unprivileged user with a
// runtime folder of its own, every window floating as on a desktop) with a virtual
// pointer on its seat. Window ids are X window ids, or sway's container ids.
class Display {
 public:
  struct Options {
    Backend backend = Backend::X11;
    int width = 1920;
    int height = 1200;
    bool window_manager = true;  // X11 only: the compositor manages Wayland windows
    // Programs on this display publish their windows on the accessibility bus (which
    // the session bus starts on demand), so a test can read what they say.
    bool accessibility = false;
  };
  [[nodiscard]] static Result<std::unique_ptr<Display>> start(const Options& options,
                                                              const std::filesystem::path& logs);
  Display() = default;
  ~Display();

  Backend backend() const { return m_backend; }
  bool wayland() const { return m_backend == Backend::Wayland; }
  bool accessible() const { return m_accessibility; }
  // ":N" on X11; the compositor's socket (an absolute path) on Wayland.
  const std::string& name() const { return m_name; }
  const std::string& bus_address() const { return m_bus; }
  // DISPLAY or WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and the toolkit settings a child
  // needs here.
  Env env() const;
  // What a child must not take over from the test's own environment: the other display
  // system's variables, so the toolkit cannot fall back to it.
  std::vector<std::string> env_unset() const;

  // Window ids (decimal) whose title matches the regular expression `title`.
  std::vector<std::string> find_windows(const std::string& title, bool only_visible = true);
  [[nodiscard]] Result<std::string> wait_for_window(const std::string& title = "^Quenlo$",
                                                    Ms timeout = kWindowTimeout);
  // Until no visible window matches `title`.
  [[nodiscard]] Result<void> wait_until_gone(const std::string& title = "^Quenlo$",
                                             Ms timeout = kWindowTimeout);
  // The window's position on screen and size, as the display server sees it (on X11
  // including invisible margins; sway keeps to the window's own geometry).
  [[nodiscard]] Result<Geometry> geometry(const std::string& window);
  [[nodiscard]] Extents frame_extents(const std::string& window);
  // The content area on screen: the geometry without the invisible margins.
  [[nodiscard]] Result<Geometry> content_geometry(const std::string& window);
  // The name the desktop knows the window's program by: the class of WM_CLASS on X11,
  // the app_id on Wayland.
  [[nodiscard]] Result<std::string> identity(const std::string& window);
  // The window's title, and the process that made it (0 when unknown).
  [[nodiscard]] Result<std::string> title(const std::string& window);
  [[nodiscard]] int pid(const std::string& window);
  // Whether the window manager shows the window full screen.
  [[nodiscard]] Result<bool> fullscreen(const std::string& window);
  // X11: the startup-notification id the program gave the window manager for the
  // window's group (on its client leader), "" when none.
  std::string startup_id(const std::string& window);
  // Resizes the window's content area through the window manager, as a user's drag of
  // its edge would (`frame`: what the window adds around its page, measured by the test).
  [[nodiscard]] Result<void> resize(const std::string& window, int width, int height,
                                    Geometry frame = {});

  [[nodiscard]] Result<void> activate(const std::string& window);
  // Keys in xdotool's notation: "ctrl+w", "ctrl+shift+r", "Return" (on Wayland, typed on
  // the seat's resident keyboard).
  [[nodiscard]] Result<void> key(const std::string& keys);
  // Several keys in a row, `pause` apart.
  [[nodiscard]] Result<void> keys(const std::vector<std::string>& keys, Ms pause);
  [[nodiscard]] Result<void> type(const std::string& text);
  [[nodiscard]] Result<void> mouse_move(int x, int y);
  [[nodiscard]] Result<void> click(int x, int y, int button = 1, int repeat = 1);
  // Press at (x1, y1), move in steps to (x2, y2), release: a drag a window manager sees.
  [[nodiscard]] Result<void> drag(int x1, int y1, int x2, int y2, int steps = 10,
                                  DragPace pace = {});

  // Saves a PNG of a window ("root": the whole screen) at `png` and returns its pixels.
  [[nodiscard]] Result<Image> screenshot(const std::filesystem::path& png,
                                         const std::string& window = "root");

  // Runs a tool of this display: an X tool (xdotool, xprop...) on X11; swaymsg, wtype or
  // grim on Wayland.
  [[nodiscard]] Result<CommandResult> x_command(const std::vector<std::string>& argv,
                                                Ms timeout = 15s);
  // Wayland: a sway command ("[con_id=7] move position 100 100"), through swaymsg.
  [[nodiscard]] Result<void> sway(const std::string& command);
  // Wayland: sway's tree of outputs, workspaces and windows (swaymsg -t get_tree).
  [[nodiscard]] Result<nlohmann::json> sway_tree();

 private:
  [[nodiscard]] static Result<std::filesystem::path> make_bus_runtime_dir();
  [[nodiscard]] static Result<void> start_wayland(Display& display, const Options& options,
                                                  const std::filesystem::path& logs);
  // Wayland: the tree's window node with this container id (null when there is none).
  nlohmann::json sway_window(const std::string& window);
  std::vector<std::string> find_wayland_windows(const std::string& title, bool only_visible);
  // Wayland: keys in xdotool's notation typed on the virtual pointer's resident keyboard,
  // `pause` apart.
  [[nodiscard]] Result<void> wayland_keys(const std::vector<std::string>& keys, Ms pause);
  // Wayland: one command to the virtual pointer, answered once the compositor has it.
  [[nodiscard]] Result<void> pointer(const std::string& command);

  Backend m_backend = Backend::X11;
  bool m_accessibility = false;
  std::string m_name;
  std::string m_bus;
  Process m_xvfb;
  Process m_dbus;
  Process m_wm;  // openbox, or sway
  // Wayland: sway's runtime folder (its sockets), its IPC socket, the virtual pointer and
  // the pipe ends that talk to it.
  std::filesystem::path m_runtime_dir;
  // The session bus's runtime folder: where the services it starts (the accessibility
  // bus) put their sockets, apart from every other display's, also from another test
  // run's on the same machine.
  std::filesystem::path m_bus_runtime_dir;
  std::string m_sway_socket;
  Process m_pointer;
  int m_pointer_commands = -1;
  int m_pointer_answers = -1;
  int m_width = 0;
  int m_height = 0;
};

// --- Demo service -------------------------------------------------------------------

struct DemoOptions {
  std::string start_page;  // served at "/"; empty: the demo application
  std::optional<std::filesystem::path> releases_dir;
  std::vector<std::string> extra_args;
};

struct Report {
  std::string body;
  int count = 0;                // reports under this key since it was last cleared
  double time_ms = 0;           // arrival, Unix time in milliseconds
  nlohmann::json json() const;  // null when the body is not JSON
};

struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;
  std::string host;
  std::string user_agent;
  double time_ms = 0;
  std::string range;  // the Range header, "" for none
};

// The demo service as a child process on the build's service port.
class DemoService {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DemoService>> start(const DemoOptions& options,
                                                                  const std::filesystem::path& log);
  ~DemoService();

  // "https://<service host>:<port>": what the program loads.
  std::string base_url() const;
  Process& process() { return m_process; }

  // The report once one with a count above `after` is there, waiting up to `timeout`.
  std::optional<Report> report(const std::string& key, Ms timeout = kReportTimeout, int after = 0);
  // The report's body parsed as JSON; null on timeout or when it is not JSON.
  nlohmann::json report_json(const std::string& key, Ms timeout = kReportTimeout, int after = 0);
  // The report if there is one now.
  std::optional<Report> peek(const std::string& key) { return report(key, 0ms); }
  bool clear_report(const std::string& key);
  bool clear_reports();

  std::vector<RequestRecord> requests();
  int count_requests(const std::string& method, const std::string& path);
  bool clear_requests();

  // A request of the harness's own (kept out of the request log).
  [[nodiscard]] Result<HttpResponse> control(const std::string& method, const std::string& path);

 private:
  DemoService();
  Process m_process;
  HttpsClient m_client;
};

// --- Home ---------------------------------------------------------------------------

// A throw-away home folder with the XDG folders a program uses (data, config, cache,
// runtime, Downloads); removed with everything in it when destroyed.
class PrivateHome {
 public:
  [[nodiscard]] static Result<std::unique_ptr<PrivateHome>> create();
  ~PrivateHome();

  const std::filesystem::path& home() const { return m_home; }
  std::filesystem::path downloads_dir() const { return m_home / "Downloads"; }
  // HOME and the XDG_* variables pointing into this home.
  Env env() const;

 private:
  PrivateHome() = default;
  std::filesystem::path m_tmp;
  std::filesystem::path m_home;
};

// --- Fixture ------------------------------------------------------------------------

struct LaunchOptions {
  std::filesystem::path program;  // empty: the fixture's program (the built `quenlo`)
  std::vector<std::string> args;
  Env env_set;
  std::vector<std::string> env_unset;
  bool with_display = true;  // false: no DISPLAY, WAYLAND_DISPLAY or bus for the child
};

// Another origin on the service's host: a second demo service on `port`, started and
// answering (its errors in the artifacts' other-origin.err). It stops when the Process goes.
[[nodiscard]] Result<std::unique_ptr<Process>> start_other_origin_service(const std::string& port);

class E2ETest : public ::testing::Test {
 protected:
  // Set in a derived test class's constructor to change what SetUp starts.
  struct Setup {
    DemoOptions demo;
    bool start_demo = true;
    bool start_display = true;
    Display::Options display;
    std::filesystem::path program;  // default: <build>/bin/quenlo
  };

  void SetUp() override;
  void TearDown() override;

  Display& display() { return *m_display; }
  DemoService& demo() { return *m_demo; }
  // The throw-away home folder the program sees, and its Downloads folder.
  const std::filesystem::path& home() const { return m_home->home(); }
  std::filesystem::path downloads_dir() const { return m_home->downloads_dir(); }
  // The environment a launched program gets: the display's, plus the private home and
  // XDG folders.
  Env program_env(bool with_display = true) const;

  // Starts the program; its output goes to the artifacts folder. The fixture keeps the
  // Process and stops it at the end of the test. Null (and a test failure) when it cannot
  // be started.
  Process* launch(const LaunchOptions& options = {});
  // Launches the program and waits for its window and the start page's "loaded" report.
  // Returns the window id.
  [[nodiscard]] Result<std::string> launch_and_wait_loaded(const std::string& title = "^Quenlo$",
                                                           const LaunchOptions& options = {});
  // A screenshot into the artifacts folder under `name`.png.
  [[nodiscard]] Result<Image> screenshot(const std::string& name,
                                         const std::string& window = "root");
  // Opens About through the application's exported "about" action, as a desktop's menu
  // does; the About window's id.
  [[nodiscard]] Result<std::string> open_about_by_action();
  // What `window` says, read from the accessibility tree (every label, button and text
  // of the window, one line each, normalized with normalized_text), as soon as it holds
  // `expected` (normalized too) or once 20 s have passed. For the program's own windows
  // and dialogs; the display must be started with accessibility.
  std::string read_window_text(const std::string& window, const std::string& expected);
  // The text OCR reads in `window` (what only pixels show: a web page), normalized, as
  // soon as it holds `expected` (compared without spaces) or once 20 s have passed.
  // `crop`: only this part of the window (ImageMagick geometry, "520x70+900+0").
  std::string ocr_window_text(const std::string& window, const std::string& expected,
                              const std::string& crop = "");

  Setup m_setup;

 private:
  std::unique_ptr<PrivateHome> m_home;
  std::unique_ptr<Display> m_display;
  std::unique_ptr<DemoService> m_demo;
  std::vector<std::unique_ptr<Process>> m_launched;
};

// A test that publishes releases: a folder of its own, m_root (made before SetUp, removed
// by TearDown once the fixture's programs have ended), whose releases/ the demo service
// serves under /releases.
class ReleasesE2ETest : public E2ETest {
 protected:
  // The folder is /tmp/<prefix>-XXXXXX.
  explicit ReleasesE2ETest(const std::string& prefix);
  void SetUp() override;
  void TearDown() override;
  // Runs in TearDown after the programs have ended, before the folder is removed.
  virtual void before_removing_root() {}

  std::filesystem::path m_root;
};

// Runs a fixture's TEST_P cases once on each display system:
//   class DragTest : public BothBackends<BridgeE2E> {};
//   TEST_P(DragTest, ...) { ... GetParam() is the backend ... }
//   INSTANTIATE_TEST_SUITE_P(, DragTest, kBothBackends, backend_test_name);
template <class Fixture>
class BothBackends : public Fixture, public ::testing::WithParamInterface<Backend> {
 protected:
  BothBackends() { this->m_setup.display.backend = this->GetParam(); }
};

// --- Templates ----------------------------------------------------------------------

template <class F>
bool wait_until(F&& done, Ms timeout, Ms interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace quenlo::e2e
