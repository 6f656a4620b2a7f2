// The program in the background, end to end: its tray item as a tray on the session bus
// sees it (a stand-in StatusNotifierWatcher, tests/desktop_bus/), the unread count on the
// launcher from the service's own page only, Start at Login, Quit from the tray, and a
// start at login that keeps the window hidden while the page loads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quenlo/build_config.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

// A port no one listens on now, for the second origin: the next port may be another
// test's service.
std::string free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return std::to_string(port);
}

// One stand-in desktop process on the test's session bus and its record file.
class FakeBus {
 public:
  // `args`: --tray, --no-notifications.
  void start(const Display& display, const fs::path& record, std::vector<std::string> args,
             const std::string& name) {
    m_record = record;
    m_name = name;
    m_env = display.env();
    std::error_code ec;
    fs::remove(m_record, ec);
    SpawnOptions spawn;
    spawn.argv = {QUENLO_FAKE_DESKTOP_BUS, "--record", m_record.string()};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env_set = m_env;
    spawn.stderr_path = m_record.string() + ".err";
    auto process = Process::spawn(spawn);
    ASSERT_TRUE(process) << process.error();
    m_process = std::make_unique<Process>(std::move(*process));
    ASSERT_TRUE(wait_until([&] { return !records("ready").empty(); }, 20s))
        << "the fake desktop bus did not start: " << m_process->stderr_text();
  }

  // The record's lines whose "call", "event" or "signal" is `what`.
  std::vector<nlohmann::json> records(const std::string& what) const {
    std::vector<nlohmann::json> found;
    std::istringstream in(read_text(m_record));
    for (std::string line; std::getline(in, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (!json.is_object()) continue;
      if (json.value("call", "") == what || json.value("event", "") == what ||
          json.value("signal", "") == what) {
        found.push_back(json);
      }
    }
    return found;
  }
  std::string text() const { return read_text(m_record); }

  // Calls the stand-in's control interface and waits for it.
  void control(const std::string& method, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"gdbus",
                                     "call",
                                     "--session",
                                     "--dest",
                                     m_name,
                                     "--object-path",
                                     "/com/quenlo/test",
                                     "--method",
                                     "com.quenlo.test.FakeDesktop." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv, m_env);
    ASSERT_TRUE(r && r->status == 0) << method << ": " << (r ? r->err : r.error());
  }

  // The tray menu as the tray shows it now.
  nlohmann::json menu() {
    const size_t before = records("menu").size();
    control("ReadMenu");
    auto menus = records("menu");
    return menus.size() > before ? menus.back()["items"] : nlohmann::json();
  }
  // The labels of the menu's items ("-" for a separator).
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& item : menu()) {
      out.push_back(item.value("type", "") == "separator" ? "-" : item.value("label", "?"));
    }
    return out;
  }
  nlohmann::json item(const std::string& label) {
    for (const auto& item : menu()) {
      if (item.value("label", "") == label) return item;
    }
    return nullptr;
  }

  // The launcher counts broadcast so far: the count, or 0 for a count taken away.
  std::vector<int64_t> counts() const {
    std::vector<int64_t> out;
    for (const auto& update : records("LauncherEntry")) {
      out.push_back(update.value("count_visible", false) ? update.value("count", int64_t{-1}) : 0);
    }
    return out;
  }
  bool wait_for_counts(const std::vector<int64_t>& expected) const {
    return wait_until([&] { return counts() == expected; }, kReportTimeout);
  }

 private:
  fs::path m_record;
  std::string m_name;
  Env m_env;
  std::unique_ptr<Process> m_process;
};

class BackgroundTest : public E2ETest {
 protected:
  BackgroundTest() { m_setup.demo.start_page = "test/background/badge.html"; }

  // Another origin: the demo service on another port of the same host, for the page's
  // frame. The page learns the port from the report "other-port".
  void start_other_origin() {
    m_other_port = free_port();
    ASSERT_NE(m_other_port, "0");
    auto other = start_other_origin_service(m_other_port);
    ASSERT_TRUE(other) << other.error();
    m_other = std::move(*other);
    HttpsClient client(build::kDevCertPem);
    auto told =
        client.send(HttpRequest("POST", demo().base_url() + "/report/other-port", m_other_port));
    ASSERT_TRUE(told && told->status == 204) << "the page cannot learn the other port";
  }

  // A start at login, as the autostart entry asks for it.
  static LaunchOptions hidden_start() {
    LaunchOptions options;
    options.args = {"--hidden"};
    return options;
  }

  fs::path autostart_entry() const {
    return home() / ".config/autostart/com.quenlo.desktop.desktop";
  }

  std::unique_ptr<Process> m_other;
  std::string m_other_port;
};

// The tray item registers with the tray and shows the program; its menu shows the count,
// switches Start at Login, and Quit ends the hidden program with status 0. The count on
// the launcher comes from the service's page (its title, then navigator.setAppBadge) and
// never from the frame of another origin inside it.
TEST_F(BackgroundTest, TheTrayItemAndTheUnreadCount) {
  FakeBus tray;
  ASSERT_NO_FATAL_FAILURE(tray.start(display(), artifacts_dir() / "bus.jsonl", {"--tray"},
                                     "org.kde.StatusNotifierWatcher"));
  ASSERT_NO_FATAL_FAILURE(start_other_origin());
  Process* app = launch();
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error() << app->stderr_text();
  EXPECT_EQ(demo().report_json("loaded").value("api", ""), "function");

  // The tray reads the item it was given.
  ASSERT_TRUE(wait_until([&] { return !tray.records("item").empty(); }, kReportTimeout))
      << tray.text();
  const nlohmann::json item = tray.records("item").front();
  EXPECT_EQ(tray.records("RegisterStatusNotifierItem").front().value("service", ""),
            "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1");
  EXPECT_EQ(item.value("Id", ""), "com.quenlo.desktop");
  EXPECT_EQ(item.value("Title", ""), "Quenlo");
  EXPECT_EQ(item.value("Status", ""), "Active");
  EXPECT_EQ(item.value("Menu", ""), "/MenuBar");
  EXPECT_EQ(item.value("IconName", ""), "com.quenlo.desktop");
  EXPECT_EQ(item["pixmaps"], nlohmann::json::parse("[[32, 32, 4096]]")) << item.dump();

  // The page's title, then its badge: 3, then 5. The frame of another origin tried to
  // make it 9 in between, every way it has.
  ASSERT_TRUE(tray.wait_for_counts({3, 5})) << tray.text();
  const nlohmann::json tried = demo().report_json("frame-tried");
  ASSERT_TRUE(tried.is_object()) << "the frame of another origin did not report";
  EXPECT_EQ(tried.value("api", ""), "error TypeError") << tried.dump();  // no setAppBadge
  EXPECT_EQ(tried.value("handler", ""), "error TypeError") << tried.dump();
  EXPECT_EQ(tried.value("parent event", ""), "error SecurityError") << tried.dump();
  EXPECT_EQ(tried.value("top title", ""), "error SecurityError") << tried.dump();
  for (const auto& entry : tray.records("LauncherEntry")) {
    EXPECT_EQ(entry.value("app_uri", ""), "application://com.quenlo.desktop.desktop");
  }
  EXPECT_EQ(tray.labels(), (std::vector<std::string>{"Show Quenlo", "5 unread", "-",
                                                     "Start at Login", "-", "Quit"}));
  EXPECT_EQ(tray.item("5 unread").value("enabled", true), false);

  // Hidden, the item brings the window back.
  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone());
  tray.control("ActivateItem", {"'token-from-the-tray'"});
  auto shown = display().wait_for_window();
  ASSERT_TRUE(shown) << "activating the tray item did not show the window";

  // Start at Login writes the autostart entry and takes it away.
  ASSERT_EQ(tray.item("Start at Login").value("toggle-state", -1), 0);
  tray.control("ClickMenu", {"'Start at Login'"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(autostart_entry()); }, kReportTimeout));
  auto valid = run_command({"desktop-file-validate", autostart_entry().string()});
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->status, 0) << valid->out << valid->err;
  EXPECT_NE(read_text(autostart_entry()).find(" --hidden %u\n"), std::string::npos);
  EXPECT_EQ(tray.item("Start at Login").value("toggle-state", -1), 1);
  tray.control("ClickMenu", {"'Start at Login'"});
  ASSERT_TRUE(wait_until([&] { return !fs::exists(autostart_entry()); }, kReportTimeout));
  EXPECT_EQ(tray.item("Start at Login").value("toggle-state", -1), 0);

  // The page clears its badge: the launcher's count goes, once, and the menu's line.
  ASSERT_TRUE(demo().control("POST", "/report/go-clear"));
  ASSERT_TRUE(tray.wait_for_counts({3, 5, 0})) << tray.text();
  EXPECT_EQ(tray.labels(),
            (std::vector<std::string>{"Show Quenlo", "-", "Start at Login", "-", "Quit"}));
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(tray.counts(), (std::vector<int64_t>{3, 5, 0})) << tray.text();

  // Quit from the tray while the window is hidden.
  ASSERT_TRUE(display().activate(*shown));
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone());
  tray.control("ClickMenu", {"'Quit'"});
  EXPECT_EQ(app->wait(kExitTimeout), 0) << "Quit from the tray did not end the program";
  EXPECT_EQ(program_messages(app->stderr_text()), "");
}

// A user kept from updates for longer than two weeks sees it in the tray menu too, as a
// greyed-out line under the count.
TEST_F(BackgroundTest, TheTrayMenuSaysWhenUpdatesHaveNotBeenConfirmed) {
  FakeBus tray;
  ASSERT_NO_FATAL_FAILURE(tray.start(display(), artifacts_dir() / "bus.jsonl", {"--tray"},
                                     "org.kde.StatusNotifierWatcher"));
  // The last good list was seen on 2027-01-05; the program's clock says 20 days later.
  constexpr int64_t kConfirmed = 1'799'150'400;
  const fs::path state = home() / ".local/share/com.quenlo.desktop/release-list.json";
  fs::create_directories(state.parent_path());
  std::ofstream(state) << R"({"sequence": 3, "confirmed": )" << kConfirmed << "}";
  fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write);
  LaunchOptions options;
  options.env_set = {{"QUENLO_REQUIRE_SIGNED_LIST", "1"},
                     {"QUENLO_LIST_CLOCK", std::to_string(kConfirmed + 20 * 86'400)}};
  Process* app = launch(options);
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  const std::string line = "Updates have not been confirmed since 2027-01-05";
  ASSERT_TRUE(wait_until([&] { return !tray.item(line).is_null(); }, kReportTimeout))
      << tray.text();
  EXPECT_EQ(tray.item(line).value("enabled", true), false);
  const auto labels = tray.labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), line), 1);
  EXPECT_EQ(labels.back(), "Quit");
}

class BadgeFloodTest : public BackgroundTest {
 protected:
  BadgeFloodTest() { m_setup.demo.start_page = "test/background/badge-flood.html"; }
};

// The service's page changes its count 20,000 times in a row, through its title and then
// through navigator.setAppBadge: the desktop (a listener on the bus) gets a few launcher
// updates for each flood, the last of them the page's last count, and the tray's menu
// line says it too.
TEST_F(BadgeFloodTest, AFloodOfCountsReachesTheDesktopAsAFew) {
  FakeBus desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.start(display(), artifacts_dir() / "bus.jsonl", {"--tray"},
                                        "org.kde.StatusNotifierWatcher"));
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();
  struct Flood {
    const char* go;
    int64_t last;
  };
  constexpr Flood floods[] = {{"go-titles", 20000}, {"go-badges", 40000}};
  size_t before = 0;
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.go);
    ASSERT_TRUE(demo().control("POST", std::string("/report/") + flood.go));
    ASSERT_TRUE(wait_until(
        [&] {
          const auto counts = desktop.counts();
          return counts.size() > before && counts.back() == flood.last;
        },
        60s))
        << "the last count never reached the desktop";
    // The flood's loop has ended once the page reports it; what it queued has arrived
    // before the page's next quiet period ends.
    ASSERT_TRUE(demo().report_json("flood", 60s).is_object());
    std::this_thread::sleep_for(kQuietPeriod);
    const auto counts = desktop.counts();
    EXPECT_EQ(counts.back(), flood.last) << "a stale count came after the last one";
    const size_t updates = counts.size() - before;
    std::printf("%s: %zu launcher updates for 20000 counts\n", flood.go, updates);
    EXPECT_LE(updates, 10u) << "the desktop got the flood";
    before = counts.size();
    demo().clear_report("flood");
  }
  EXPECT_EQ(desktop.labels(), (std::vector<std::string>{"Show Quenlo", "40000 unread", "-",
                                                        "Start at Login", "-", "Quit"}));
}

// A start at login: the window stays hidden while the page loads and counts; with no tray
// on the desktop nothing fails and nothing is printed, and a tray that comes later gets
// the item. A second start at login leaves the running program as it is.
TEST_F(BackgroundTest, AHiddenStartLoadsThePageAndATrayThatComesLaterGetsTheItem) {
  FakeBus desktop;
  ASSERT_NO_FATAL_FAILURE(
      desktop.start(display(), artifacts_dir() / "bus.jsonl", {}, "org.freedesktop.Notifications"));
  ASSERT_NO_FATAL_FAILURE(start_other_origin());
  Process* app = launch(hidden_start());
  ASSERT_NE(app, nullptr);
  const nlohmann::json loaded = demo().report_json("loaded");
  ASSERT_TRUE(loaded.is_object()) << "the page did not load in the background: "
                                  << (demo().peek("loaded") ? demo().peek("loaded")->body : "");
  EXPECT_EQ(loaded.value("visibility", ""), "hidden");
  // The count works before the window was ever shown.
  ASSERT_TRUE(desktop.wait_for_counts({3, 5})) << desktop.text();
  EXPECT_TRUE(display().find_windows("^Quenlo$").empty()) << "the hidden start showed a window";
  EXPECT_TRUE(app->running());
  EXPECT_EQ(program_messages(app->stderr_text()), "") << "the program spoke without a tray";
  EXPECT_EQ(app->stdout_text(), "");

  FakeBus tray;
  ASSERT_NO_FATAL_FAILURE(tray.start(display(), artifacts_dir() / "tray.jsonl",
                                     {"--tray", "--no-notifications"},
                                     "org.kde.StatusNotifierWatcher"));
  ASSERT_TRUE(wait_until([&] { return !tray.records("item").empty(); }, kReportTimeout))
      << "the item did not register with a tray that came later\n"
      << tray.text();
  EXPECT_EQ(tray.records("item").front().value("Id", ""), "com.quenlo.desktop");
  tray.control("ActivateItem", {"''"});
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << "activating the tray item did not show the window";

  // Hidden again, then the session starts the program at login once more.
  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone());
  Process* again = launch(hidden_start());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->wait(kExitTimeout), 0);
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_TRUE(display().find_windows("^Quenlo$").empty()) << "a start at login showed the window";
  EXPECT_TRUE(app->running());

  // A plain start still reopens it; the desktop entry's Quit action ends it, status 0.
  Process* plain = launch();
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(display().wait_for_window()) << "a plain start did not show the hidden window";
  EXPECT_EQ(plain->wait(kExitTimeout), 0);
  auto quit = run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
  ASSERT_TRUE(quit) << quit.error();
  EXPECT_EQ(app->wait(kExitTimeout), 0);
  EXPECT_EQ(program_messages(app->stderr_text()), "");
}

// Quit ends the program with status 0 from the tray's menu and from the desktop entry's
// Quit action, with the window shown and with it hidden: a hidden window is a running
// program, not one half ended.
TEST_F(BackgroundTest, QuitEndsTheProgramWithStatusZeroShownOrHidden) {
  struct Case {
    const char* name;
    bool from_tray;  // else the desktop entry's action (`gapplication action ... quit`)
    bool hidden;
  };
  constexpr Case kCases[] = {
      {"the tray, window shown", true, false},
      {"the tray, window hidden", true, true},
      {"the entry's action, window shown", false, false},
      {"the entry's action, window hidden", false, true},
  };
  FakeBus tray;
  ASSERT_NO_FATAL_FAILURE(tray.start(display(), artifacts_dir() / "bus.jsonl", {"--tray"},
                                     "org.kde.StatusNotifierWatcher"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Process* app = launch();
    ASSERT_NE(app, nullptr);
    auto window = display().wait_for_window();
    ASSERT_TRUE(window) << window.error() << app->stderr_text();
    if (c.from_tray) {
      // This run's item, not the one of the run before.
      const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1";
      ASSERT_TRUE(wait_until(
          [&] {
            for (const auto& r : tray.records("RegisterStatusNotifierItem")) {
              if (r.value("service", "") == item) return true;
            }
            return false;
          },
          kReportTimeout))
          << tray.text();
    }
    if (c.hidden) {
      ASSERT_TRUE(display().activate(*window));
      ASSERT_TRUE(display().key("ctrl+w"));
      ASSERT_TRUE(display().wait_until_gone());
    }
    if (c.from_tray) {
      tray.control("ClickMenu", {"'Quit'"});
    } else {
      auto quit =
          run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
      ASSERT_TRUE(quit && quit->status == 0) << (quit ? quit->err : quit.error());
    }
    EXPECT_EQ(app->wait(kExitTimeout), 0);
    EXPECT_EQ(program_messages(app->stderr_text()), "");
    ASSERT_TRUE(display().wait_until_gone());
  }
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// A chat page with an unsent draft (test/quit/draft.html): every way of quitting asks it
// first, as a browser asks when its window closes.
class DraftQuitTest : public BackgroundTest {
 protected:
  DraftQuitTest() { m_setup.demo.start_page = "test/quit/draft.html"; }

  // Launches the program and waits for the page; the window id, or "" (a failure).
  std::string start(Process*& app) {
    app = launch();
    if (app == nullptr) return "";
    auto window = display().wait_for_window();
    EXPECT_TRUE(window) << (window ? "" : window.error());
    EXPECT_TRUE(demo().report("loaded")) << "the page did not load";
    return window ? *window : "";
  }

  // Types into the draft, as a user does (the engine asks only on a page the user has
  // used).
  void write_draft(const std::string& window, const std::string& text) {
    ASSERT_TRUE(display().activate(window));
    auto content = display().content_geometry(window);
    ASSERT_TRUE(content) << content.error();
    // A new spot each run: xdotool's synchronous move waits for a motion that never comes
    // when the pointer is there already.
    const int shift = 7 * m_drafts++;
    auto clicked = display().click(content->x + 300 + shift, content->y + 350);
    ASSERT_TRUE(clicked) << clicked.error();
    ASSERT_TRUE(display().type(text));
    ASSERT_TRUE(demo().report("edited")) << "the draft was not written";
  }

  // Whether the page's beforeunload handler has reported its run number `run` (counted
  // from 1 since the reports were cleared).
  bool handler_ran(int run) { return demo().report("unload", kReportTimeout, run - 1).has_value(); }

  const std::string m_leave = "^Leave page\\?$";
  int m_drafts = 0;
};

// Ctrl-Q, the desktop entry's Quit action (the menu's Quit through the application's
// action) and the tray's Quit with the window hidden: each first runs the page's
// beforeunload handler; the page that asks gets "Leave page?"; Stay on Page keeps the
// program running with the draft, Leave Page ends it with status 0.
TEST_F(DraftQuitTest, EveryQuitAsksAPageWithADraft) {
  enum class Way { Key, Action, Tray };
  struct Case {
    const char* name;
    Way way;
  };
  constexpr Case kCases[] = {
      {"Ctrl-Q", Way::Key},
      {"the Quit action", Way::Action},
      {"the tray's Quit, window hidden", Way::Tray},
  };
  FakeBus tray;
  ASSERT_NO_FATAL_FAILURE(tray.start(display(), artifacts_dir() / "bus.jsonl", {"--tray"},
                                     "org.kde.StatusNotifierWatcher"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(demo().clear_reports());
    Process* app = nullptr;
    const std::string window = start(app);
    ASSERT_FALSE(window.empty());
    ASSERT_NO_FATAL_FAILURE(write_draft(window, "Dear Ada"));
    if (c.way == Way::Tray) {
      const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1";
      ASSERT_TRUE(wait_until(
          [&] {
            for (const auto& r : tray.records("RegisterStatusNotifierItem")) {
              if (r.value("service", "") == item) return true;
            }
            return false;
          },
          kReportTimeout))
          << tray.text();
      ASSERT_TRUE(display().activate(window));
      ASSERT_TRUE(display().key("ctrl+w"));
      ASSERT_TRUE(display().wait_until_gone());
    }
    auto quit = [&] {
      switch (c.way) {
        case Way::Key:
          EXPECT_TRUE(display().activate(window));
          EXPECT_TRUE(display().key("ctrl+q"));
          break;
        case Way::Action: {
          auto r =
              run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
          EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
          break;
        }
        case Way::Tray:
          tray.control("ClickMenu", {"'Quit'"});
          break;
      }
    };

    // Stay on Page: the program and the draft stay.
    quit();
    auto question = display().wait_for_window(m_leave, kReportTimeout);
    ASSERT_TRUE(question) << "no question before quitting";
    EXPECT_TRUE(handler_ran(1)) << "the page's handler did not run";
    ASSERT_TRUE(display().activate(*question));
    ASSERT_TRUE(display().key("Escape"));
    ASSERT_TRUE(display().wait_until_gone(m_leave, kReportTimeout));
    EXPECT_TRUE(app->running()) << "Stay on Page quit";
    auto shown = display().wait_for_window();
    ASSERT_TRUE(shown) << "the window is not there after Stay on Page";
    ASSERT_TRUE(display().activate(*shown));
    ASSERT_TRUE(display().key("ctrl+s"));
    auto kept = demo().report_json("still-here");
    ASSERT_TRUE(kept.is_object()) << "the page is gone after Stay on Page";
    EXPECT_EQ(kept.value("draft", ""), "Dear Ada") << kept.dump();

    // Leave Page: the program ends.
    quit();
    question = display().wait_for_window(m_leave, kReportTimeout);
    ASSERT_TRUE(question) << "no question at the second quit";
    EXPECT_TRUE(handler_ran(2)) << "the page's handler did not run again";
    ASSERT_TRUE(display().activate(*question));
    ASSERT_TRUE(display().key("Return"));
    EXPECT_EQ(app->wait(kExitTimeout), 0) << "Leave Page did not quit";
    ASSERT_TRUE(display().wait_until_gone());
  }
}

// A page with nothing unsaved is asked too, and lets the program go with no question; a
// page stuck in its handler holds the quit only for a few seconds.
TEST_F(DraftQuitTest, APageThatDoesNotAskOrHangsDoesNotKeepTheProgram) {
  struct Case {
    const char* name;
    bool hang;
  };
  constexpr Case kCases[] = {{"nothing unsaved", false}, {"a handler that never returns", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(demo().clear_reports());
    Process* app = nullptr;
    const std::string window = start(app);
    ASSERT_FALSE(window.empty());
    if (c.hang) {
      ASSERT_NO_FATAL_FAILURE(write_draft(window, "stuck"));
      ASSERT_TRUE(display().key("Escape"));  // out of the draft: the page takes the key
      auto content = display().content_geometry(window);
      ASSERT_TRUE(content);
      ASSERT_TRUE(display().click(content->x + 700, content->y + 100));
      ASSERT_TRUE(display().key("h"));
      ASSERT_TRUE(demo().report("hang")) << "the page did not arm its stuck handler";
    }
    auto r = run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
    EXPECT_EQ(app->wait(kExitTimeout), 0) << "the program did not quit";
    EXPECT_TRUE(handler_ran(1)) << "the page's handler did not run";
    EXPECT_TRUE(display().find_windows(m_leave).empty()) << "a question was shown";
    ASSERT_TRUE(display().wait_until_gone());
  }
}

}  // namespace
}  // namespace quenlo::e2e
