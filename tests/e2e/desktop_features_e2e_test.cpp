// Notifications, microphone questions, spell checking and the dark style in the real
// program; notifications on X11 and on Wayland. The desktop's notification service and
// settings portal are a recorder on the test's private session bus (tests/desktop_bus/);
// another origin is the demo service again on the next port (same host, so the window
// still shows it).
#include <gtest/gtest.h>
#include <quenlo/build_config.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

std::string other_port() { return std::to_string(std::stoi(build::kServicePort) + 1); }

class DesktopFeaturesTest : public E2ETest {
 protected:
  // The portal's color-scheme at start; nothing: no portal on the bus.
  void start_bus(std::optional<int> color_scheme = std::nullopt) {
    m_record = artifacts_dir() / "desktop-bus.jsonl";
    std::error_code ec;
    fs::remove(m_record, ec);
    SpawnOptions spawn;
    spawn.argv = {QUENLO_FAKE_DESKTOP_BUS, "--record", m_record.string()};
    if (color_scheme) spawn.argv.push_back("--color-scheme=" + std::to_string(*color_scheme));
    spawn.env_set = display().env();
    spawn.stderr_path = artifacts_dir() / "desktop-bus.err";
    auto process = Process::spawn(spawn);
    ASSERT_TRUE(process) << process.error();
    m_bus = std::make_unique<Process>(std::move(*process));
    ASSERT_TRUE(wait_until([&] { return !records("ready").empty(); }, 20s))
        << "the fake desktop bus did not start: " << m_bus->stderr_text();
  }

  // Another origin: the demo service on the next port, reporting to the first one.
  void start_other_origin() {
    auto other = start_other_origin_service(other_port());
    ASSERT_TRUE(other) << other.error();
    m_other = std::move(*other);
  }

  // The recorder's lines whose "call" or "event" is `what`.
  std::vector<nlohmann::json> records(const std::string& what) {
    std::vector<nlohmann::json> found;
    std::istringstream in(read_text(m_record));
    for (std::string line; std::getline(in, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (!json.is_object()) continue;
      if (json.value("call", "") == what || json.value("event", "") == what) found.push_back(json);
    }
    return found;
  }

  std::vector<nlohmann::json> notifications_titled(const std::string& summary) {
    std::vector<nlohmann::json> found;
    for (auto& n : records("Notify")) {
      if (n.value("summary", "") == summary) found.push_back(n);
    }
    return found;
  }

  // Calls the recorder's control interface.
  void control(const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"gdbus",
                                     "call",
                                     "--session",
                                     "--dest",
                                     "org.freedesktop.Notifications",
                                     "--object-path",
                                     "/com/quenlo/test",
                                     "--method",
                                     "com.quenlo.test.FakeDesktop." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv, display().env());
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
  }

  // Closes `window` (it only hides), clicks notification `id` at the recorder with the
  // activation `token` it gives with the click, and expects the window back, presented with
  // that token (Wayland: the activation request in the trace; X11: the startup id).
  void click_with_window_hidden(const std::string& window, Process* app, int id,
                                const std::string& token) {
    ASSERT_TRUE(display().activate(window));
    ASSERT_TRUE(display().key("ctrl+w"));
    ASSERT_TRUE(display().wait_until_gone());
    ASSERT_NO_FATAL_FAILURE(
        control("InvokeActionWithToken", {std::to_string(id), "default", token}));
    auto shown = display().wait_for_window();
    EXPECT_TRUE(shown) << "the click did not show the hidden window";
    if (display().wayland()) {
      EXPECT_TRUE(wait_until(
          [&] {
            return app->stderr_text().find("activate(\"" + token + "\"") != std::string::npos;
          },
          kReportTimeout))
          << "the window was not presented with the click's token";
    } else if (shown) {
      EXPECT_TRUE(wait_until([&] { return display().startup_id(*shown) == token; }, 10s))
          << "the window was not presented with the click's token: "
          << display().startup_id(*shown);
    }
  }

  fs::path m_record;
  std::unique_ptr<Process> m_bus;
  std::unique_ptr<Process> m_other;
};

class NotificationTest : public BothBackends<DesktopFeaturesTest> {
 protected:
  NotificationTest() { m_setup.demo.start_page = "test/desktop/notify.html"; }
  bool wayland() const { return GetParam() == Backend::Wayland; }
};
INSTANTIATE_TEST_SUITE_P(, NotificationTest, kBothBackends, backend_test_name);

// The service page asks the way every web page does and acts on the answer: it is
// granted, reads "granted" everywhere before and after, and its notification reaches the
// desktop. Frames of other origins inside it (and a data: frame) ask too and get nothing.
TEST_P(NotificationTest, ServicePageNotifiesOtherOriginsNeverDo) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_other_origin());
  LaunchOptions options;
  // The program's protocol trace shows the activation the click leads to.
  if (wayland()) options.env_set = {{"WAYLAND_DEBUG", "client"}};
  Process* app = launch(options);
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error() << app->stderr_text();
  auto loaded = demo().report_json("loaded");
  ASSERT_TRUE(loaded.is_object()) << "the start page did not report \"loaded\"";
  EXPECT_EQ(loaded.value("permission", ""), "granted") << loaded.dump();
  EXPECT_EQ(loaded.value("query", ""), "granted") << loaded.dump();
  // The page's Notification.requestPermission looks like the engine's own.
  EXPECT_EQ(loaded["request"].value("length", -1), 0) << loaded.dump();
  EXPECT_EQ(loaded["request"].value("name", ""), "requestPermission") << loaded.dump();
  EXPECT_NE(loaded["request"].value("source", "").find("[native code]"), std::string::npos)
      << loaded.dump();
  EXPECT_EQ(loaded["request"].value("source", "").find("granted"), std::string::npos)
      << "the program's own source text is visible: " << loaded.dump();

  // What the page's own requestPermission() resolved to, and what it reads after it: a
  // "denied" here flipped Notification.permission for the rest of the run.
  auto asked = demo().report_json("asked");
  ASSERT_TRUE(asked.is_object()) << "the page did not report its request";
  // Asked as the page loads, outside any click: still the answer the page has.
  EXPECT_EQ(asked.value("requested", ""), "granted") << asked.dump();
  EXPECT_EQ(asked.value("permission", ""), "granted") << asked.dump();
  EXPECT_EQ(asked.value("query", ""), "granted") << asked.dump();

  // The page made its notification because it was granted; it arrives with its title,
  // body and the program's name.
  ASSERT_TRUE(wait_until([&] { return !notifications_titled("Hello from Quenlo").empty(); }, 20s))
      << read_text(m_record);
  auto mine = notifications_titled("Hello from Quenlo").at(0);
  EXPECT_EQ(mine.value("body", ""), "Sent by the service page");
  EXPECT_EQ(mine.value("app_name", ""), "Quenlo");
  EXPECT_EQ(mine.value("desktop_entry", ""), "com.quenlo.desktop");
  EXPECT_EQ(mine.value("app_icon", ""), "com.quenlo.desktop");
  EXPECT_EQ(demo().report_json("shown").value("permission", ""), "granted");

  // Then the frame of another origin (same host, next port) and the data: frame asked.
  auto frame = demo().report_json("foreign-frame");
  ASSERT_TRUE(frame.is_object()) << "the frame of another origin did not report";
  EXPECT_NE(frame.value("before", ""), "granted") << frame.dump();
  EXPECT_EQ(frame.value("origin", ""),
            "https://" + std::string(build::kServiceHost) + ":" + other_port());
  EXPECT_EQ(frame.value("requested", ""), "denied") << frame.dump();
  auto data_frame = demo().report("foreign-data");
  ASSERT_TRUE(data_frame);
  EXPECT_EQ(data_frame->body, "denied");
  // The frames' refusals are theirs alone: the service page is still granted.
  auto after = demo().report_json("after-frames");
  ASSERT_TRUE(after.is_object()) << "the page did not finish with its frames";
  EXPECT_EQ(after.value("permission", ""), "granted") << after.dump();
  EXPECT_EQ(after.value("query", ""), "granted") << after.dump();

  // A request made from a click in the frame of another origin reaches the program (the
  // engine refuses the others itself), which does not give that frame the service page's
  // answer.
  ASSERT_TRUE(display().activate(*window));
  auto content = display().content_geometry(*window);
  ASSERT_TRUE(content);
  ASSERT_TRUE(display().click(content->x + 300, content->y + 300));
  auto clicked_frame = demo().report_json("foreign-frame-click");
  ASSERT_TRUE(clicked_frame.is_object()) << "the frame did not ask from the click";
  EXPECT_EQ(clicked_frame.value("requested", ""), "denied") << clicked_frame.dump();
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_TRUE(notifications_titled("From another origin").empty()) << read_text(m_record);
  EXPECT_TRUE(notifications_titled("From a data frame").empty()) << read_text(m_record);
  EXPECT_EQ(records("Notify").size(), 1u) << read_text(m_record);

  // Closing the window only hides it; a click on the notification brings it back, with
  // the permission the desktop gave with the click, and the page sees the click (then
  // closes the notification, which leaves the desktop).
  const std::string token = wayland() ? "quenlo-test-click-9c1e" : "quenlo-test-click_TIME77";
  ASSERT_NO_FATAL_FAILURE(click_with_window_hidden(*window, app, mine.value("id", 0), token));
  auto clicked = demo().report_json("clicked");
  EXPECT_TRUE(clicked.is_object()) << "the page did not see the click";
  ASSERT_TRUE(wait_until([&] { return !records("CloseNotification").empty(); }, 10s))
      << "the notification the page closed stayed on the desktop";
  EXPECT_EQ(records("CloseNotification").at(0).value("id", 0), mine.value("id", 0));

  // A window.open target of another origin, loaded into the window, gets nothing either.
  ASSERT_TRUE(demo().control("POST", "/report/open-other"));
  auto opened = demo().report_json("foreign-window");
  ASSERT_TRUE(opened.is_object()) << "the window.open target did not report";
  EXPECT_EQ(opened.value("requested", ""), "denied") << opened.dump();
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(records("Notify").size(), 1u) << read_text(m_record);
}

class NotificationSenderTest : public DesktopFeaturesTest {
 protected:
  NotificationSenderTest() { m_setup.demo.start_page = "test/desktop/notify.html"; }

  // Emits one of the notification server's signals from a connection of its own (gdbus),
  // to everyone or to the connection `to` alone.
  void emit_as_another_peer(const std::string& signal, const std::vector<std::string>& args,
                            const std::string& to = "") {
    std::vector<std::string> argv = {"gdbus",
                                     "emit",
                                     "--session",
                                     "--object-path",
                                     "/org/freedesktop/Notifications",
                                     "--signal",
                                     "org.freedesktop.Notifications." + signal};
    if (!to.empty()) argv.insert(argv.end(), {"--dest", to});
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv, display().env());
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
  }

  // The unique bus name of the connection that owns `name`.
  std::string owner_of(const std::string& name) {
    auto r = run_command(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner", name},
        display().env());
    if (!r || r->status != 0) return "";
    // "(':1.7',)"
    const size_t start = r->out.find('\'');
    const size_t end = r->out.find('\'', start + 1);
    return start == std::string::npos || end == std::string::npos
               ? ""
               : r->out.substr(start + 1, end - start - 1);
  }
};

// Any peer on the session bus can send signals named like the notification server's,
// with the id of the notification the page showed: to everyone, or to the program
// alone. None of them is the desktop's: the hidden window stays hidden and the page sees
// no click and no close. The server's own click then does both.
TEST_F(NotificationSenderTest, AnotherPeersClickOrCloseIsNotTheDesktops) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  Process* app = launch();
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error() << app->stderr_text();
  ASSERT_TRUE(wait_until([&] { return !notifications_titled("Hello from Quenlo").empty(); }, 20s))
      << read_text(m_record);
  ASSERT_TRUE(demo().report("shown")) << "the page's notification did not show";
  const std::string id =
      std::to_string(notifications_titled("Hello from Quenlo").at(0).value("id", 0));
  const std::string program = owner_of("com.quenlo.desktop");
  ASSERT_FALSE(program.empty()) << "the program has no name on the bus";
  ASSERT_NE(program, owner_of("org.freedesktop.Notifications"));

  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+w"));
  ASSERT_TRUE(display().wait_until_gone());
  for (const std::string& to : {std::string(), program}) {
    SCOPED_TRACE(to.empty() ? "to everyone" : "to the program alone");
    // Typed as the server's signals are: (us), (us), (uu).
    const std::string uid = "uint32 " + id;
    ASSERT_NO_FATAL_FAILURE(emit_as_another_peer("ActivationToken", {uid, "'forged-token'"}, to));
    ASSERT_NO_FATAL_FAILURE(emit_as_another_peer("ActionInvoked", {uid, "'default'"}, to));
    ASSERT_NO_FATAL_FAILURE(emit_as_another_peer("NotificationClosed", {uid, "uint32 2"}, to));
  }
  EXPECT_FALSE(wait_until(
      [&] {
        return !display().find_windows("^Quenlo$").empty() || demo().peek("clicked") ||
               demo().peek("closed");
      },
      kQuietPeriod))
      << "another peer's signal reached the window or the page";
  EXPECT_TRUE(display().find_windows("^Quenlo$").empty()) << "the hidden window showed";
  EXPECT_FALSE(demo().peek("clicked")) << "the page saw a click";
  EXPECT_FALSE(demo().peek("closed")) << "the page saw a close";

  // The server's click: the window comes back, the page sees it and closes its
  // notification.
  ASSERT_NO_FATAL_FAILURE(control("InvokeAction", {id, "default"}));
  EXPECT_TRUE(display().wait_for_window()) << "the server's click did not show the window";
  EXPECT_TRUE(demo().report_json("clicked").is_object()) << "the page did not see the click";
  EXPECT_TRUE(demo().report("closed")) << "the page did not see its notification close";
}

class FloodTest : public DesktopFeaturesTest {
 protected:
  FloodTest() { m_setup.demo.start_page = "test/desktop/flood.html"; }
};

TEST_F(FloodTest, ThousandsAtOnceReachTheDesktopAsAFew) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();
  auto flood = demo().report_json("flood", 60s);
  ASSERT_TRUE(flood.is_object()) << "the page did not finish its flood";
  EXPECT_EQ(flood.value("made", 0), 3000);
  // Five at once, then one every two seconds: the page's three seconds earn two more.
  const size_t shown = records("Notify").size();
  EXPECT_GE(shown, 1u);
  EXPECT_LE(shown, 5u + 4u) << read_text(m_record);
  // The program still answers: the window hides and shows.
  ASSERT_TRUE(display().activate(*window));
  ASSERT_TRUE(display().key("ctrl+w"));
  EXPECT_TRUE(display().wait_until_gone("^Quenlo$", 20s));
}

// A notification with the tag of one still shown replaces it in place: the desktop gets
// one Notify that names the old one (replaces_id) and no CloseNotification; the page sees
// the old one closed and the new one shown, as the standard's replacement steps have it
// (test/desktop/tag.html).
class TagTest : public DesktopFeaturesTest {
 protected:
  TagTest() { m_setup.demo.start_page = "test/desktop/tag.html"; }
};

TEST_F(TagTest, TheSameTagReplacesInPlace) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NE(launch(), nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(wait_until([&] { return !notifications_titled("Two new messages").empty(); }, 20s))
      << read_text(m_record);
  const auto first = notifications_titled("One new message");
  const auto second = notifications_titled("Two new messages");
  ASSERT_EQ(first.size(), 1u) << read_text(m_record);
  ASSERT_EQ(second.size(), 1u) << read_text(m_record);
  EXPECT_EQ(second[0].value("replaces_id", 0u), first[0].value("id", 1u)) << read_text(m_record);
  EXPECT_EQ(second[0].value("id", 0u), first[0].value("id", 1u));
  EXPECT_TRUE(records("CloseNotification").empty()) << read_text(m_record);
  // The page's events, once the second is shown.
  nlohmann::json events;
  ASSERT_TRUE(wait_until(
      [&] {
        events = demo().report_json("events", 1s);
        return events.is_array() && events.size() >= 3;
      },
      20s));
  EXPECT_EQ(events, nlohmann::json({"first shown", "first closed", "second shown"}));
}

// Notifications from the service's worker (registration.showNotification(), what
// push-style services call) come to the desktop the way the page's do: with the program's
// name, icon and desktop entry, held to the same budget, replaced in place by tag, and a
// click brings the hidden window back before the worker's own click handler runs
// (test/desktop/worker-*.html, worker-notify.js).
class WorkerNotificationTest : public DesktopFeaturesTest {
 protected:
  std::vector<nlohmann::json> notifications_starting(const std::string& prefix) {
    std::vector<nlohmann::json> found;
    for (auto& n : records("Notify")) {
      if (n.value("summary", "").starts_with(prefix)) found.push_back(n);
    }
    return found;
  }
  static void expect_the_programs_own(const nlohmann::json& notification) {
    EXPECT_EQ(notification.value("app_name", ""), "Quenlo") << notification.dump();
    EXPECT_EQ(notification.value("desktop_entry", ""), "com.quenlo.desktop") << notification.dump();
    EXPECT_EQ(notification.value("app_icon", ""), "com.quenlo.desktop") << notification.dump();
  }
};

class WorkerFloodTest : public WorkerNotificationTest {
 protected:
  WorkerFloodTest() { m_setup.demo.start_page = "test/desktop/worker-flood.html"; }
};

TEST_F(WorkerFloodTest, TwentyFromTheWorkerReachTheDesktopWithinTheBudget) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  Process* app = launch();
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error() << app->stderr_text();
  auto done = demo().report_json("worker-done", 60s);
  ASSERT_TRUE(done.is_object()) << "the page did not finish";
  ASSERT_EQ(done.value("made", 0), 20) << done.dump();
  // The first one's answer arrives after the page has been told it is shown; the rest
  // come closer together than the budget lets through.
  ASSERT_TRUE(wait_until([&] { return !notifications_starting("Worker flood ").empty(); }, 20s))
      << read_text(m_record);
  std::this_thread::sleep_for(kQuietPeriod);
  const auto shown = notifications_starting("Worker flood ");
  // Five at once, then one for every two seconds the page took (and one for a part begun).
  const double seconds = done.value("elapsed_ms", 0.0) / 1000.0 + kQuietPeriod.count() / 1000.0;
  EXPECT_LE(shown.size(), 5u + static_cast<size_t>(seconds / 2.0) + 1u) << read_text(m_record);
  EXPECT_LT(shown.size(), 20u) << read_text(m_record);
  for (const auto& notification : shown) expect_the_programs_own(notification);
  EXPECT_EQ(records("Notify").size(), shown.size()) << read_text(m_record);
}

class WorkerClickTest : public BothBackends<WorkerNotificationTest> {
 protected:
  WorkerClickTest() { m_setup.demo.start_page = "test/desktop/worker-one.html"; }
  bool wayland() const { return GetParam() == Backend::Wayland; }
};
INSTANTIATE_TEST_SUITE_P(, WorkerClickTest, kBothBackends, backend_test_name);

TEST_P(WorkerClickTest, AClickShowsTheHiddenWindowAndTheWorkerHearsIt) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  LaunchOptions options;
  if (wayland()) options.env_set = {{"WAYLAND_DEBUG", "client"}};
  Process* app = launch(options);
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error() << app->stderr_text();
  auto done = demo().report_json("worker-done", 60s);
  ASSERT_EQ(done.value("made", 0), 1) << done.dump();
  ASSERT_TRUE(wait_until([&] { return !notifications_titled("From the worker").empty(); }, 20s))
      << read_text(m_record);
  const auto mine = notifications_titled("From the worker").at(0);
  expect_the_programs_own(mine);
  EXPECT_EQ(mine.value("body", ""), "Ada: hello");

  const std::string token = wayland() ? "quenlo-test-worker-4d2a" : "quenlo-test-worker_TIME78";
  ASSERT_NO_FATAL_FAILURE(click_with_window_hidden(*window, app, mine.value("id", 0), token));
  // The worker's handler ran after: it found the page and focused it.
  auto clicked = demo().report_json("worker-clicked");
  ASSERT_TRUE(clicked.is_object()) << "the worker did not see the click";
  EXPECT_EQ(clicked.value("title", ""), "From the worker") << clicked.dump();
  EXPECT_GE(clicked.value("clients", 0), 1) << clicked.dump();
  EXPECT_FALSE(clicked.contains("error")) << clicked.dump();
  // The window is in front before the worker's handler runs: the page it finds is focused.
  EXPECT_EQ(clicked.value("focused", false), true) << clicked.dump();
  EXPECT_EQ(records("Notify").size(), 1u) << read_text(m_record);
}

class WorkerTagTest : public WorkerNotificationTest {
 protected:
  WorkerTagTest() { m_setup.demo.start_page = "test/desktop/worker-tag.html"; }
};

// The second with the tag names the first (replaces_id): one notification on the desktop.
// And the way the program takes the engine's notifications is not a door for other bus
// peers: a Notify sent to it from outside is refused and reaches no desktop.
TEST_F(WorkerTagTest, TheSameTagReplacesInPlaceAndNoOtherPeerGetsIn) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  Process* app = launch();
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error() << app->stderr_text();
  ASSERT_TRUE(wait_until([&] { return !notifications_titled("One new message").empty(); }, 30s))
      << read_text(m_record);
  const auto first = notifications_titled("One new message").at(0);
  expect_the_programs_own(first);
  ASSERT_TRUE(demo().control("POST", "/report/worker-tag-second"));
  ASSERT_TRUE(wait_until([&] { return !notifications_titled("Two new messages").empty(); }, 30s))
      << read_text(m_record);
  const auto second = notifications_titled("Two new messages").at(0);
  expect_the_programs_own(second);
  EXPECT_EQ(second.value("replaces_id", 0u), first.value("id", 1u)) << read_text(m_record);
  EXPECT_EQ(second.value("id", 0u), first.value("id", 1u)) << read_text(m_record);
  EXPECT_TRUE(records("CloseNotification").empty()) << read_text(m_record);

  auto forged = run_command({"gdbus", "call", "--session", "--dest", "com.quenlo.desktop",
                             "--object-path", "/com/quenlo/desktop/WorkerNotifications", "--method",
                             "org.freedesktop.Notifications.Notify", "Forger", "0", "", "Forged",
                             "from another peer", "[]", "{}", "int32 -1"},
                            display().env());
  ASSERT_TRUE(forged) << forged.error();
  EXPECT_NE(forged->status, 0) << forged->out;
  EXPECT_NE(forged->err.find("AccessDenied"), std::string::npos) << forged->err;
  EXPECT_TRUE(notifications_titled("Forged").empty()) << read_text(m_record);
  EXPECT_EQ(records("Notify").size(), 2u) << read_text(m_record);
}

class MediaTest : public DesktopFeaturesTest {
 protected:
  MediaTest() { m_setup.demo.start_page = "test/desktop/media.html"; }

  void start() {
    ASSERT_NO_FATAL_FAILURE(start_other_origin());
    LaunchOptions options;
    options.env_set = {{"QUENLO_TEST_MOCK_CAPTURE_DEVICES", "1"}};
    auto window = launch_and_wait_loaded("^Quenlo$", options);
    ASSERT_TRUE(window) << window.error();
    EXPECT_TRUE(demo().report_json("loaded").value("media", false));
    // The frame of another origin asked first: denied, and no question appeared.
    auto frame = demo().report_json("foreign-media-frame");
    ASSERT_TRUE(frame.is_object()) << "the frame of another origin did not report";
    EXPECT_EQ(frame.value("media", ""), "NotAllowedError") << frame.dump();
    EXPECT_TRUE(display().find_windows(kQuestion).empty()) << "another origin was asked about";
    ASSERT_TRUE(demo().control("POST", "/report/go"));
  }

  // Waits for the question and answers it with `keys`.
  void answer(const std::vector<std::string>& keys) {
    auto question = display().wait_for_window(kQuestion, 30s);
    ASSERT_TRUE(question) << question.error();
    ASSERT_TRUE(screenshot("question", *question));
    ASSERT_TRUE(display().activate(*question));
    ASSERT_TRUE(display().keys(keys, 300ms));
    EXPECT_TRUE(display().wait_until_gone(kQuestion, 10s));
  }

  static constexpr char kQuestion[] = "^Allow Quenlo to use your microphone\\?$";
};

class MediaOnBoth : public BothBackends<MediaTest> {};
INSTANTIATE_TEST_SUITE_P(, MediaOnBoth, kBothBackends, backend_test_name);

TEST_P(MediaOnBoth, AllowLetsTheMicrophoneStartAndIsRemembered) {
  ASSERT_NO_FATAL_FAILURE(start());
  // "Deny" holds the focus; the user moves to "Allow" and presses it.
  ASSERT_NO_FATAL_FAILURE(answer({"shift+Tab", "Return"}));
  auto first = demo().report("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "allowed 1");
  auto second = demo().report("second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "allowed 1");
  EXPECT_TRUE(display().find_windows(kQuestion).empty()) << "the second request asked again";
}

TEST_P(MediaOnBoth, ClosingTheQuestionDeniesAndIsRemembered) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(answer({"Escape"}));
  auto first = demo().report("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "NotAllowedError");
  auto second = demo().report("second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "NotAllowedError");
  EXPECT_TRUE(display().find_windows(kQuestion).empty()) << "the second request asked again";
}

TEST_P(MediaOnBoth, DenyButtonDenies) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Return answers the focused default button, "Deny".
  ASSERT_NO_FATAL_FAILURE(answer({"Return"}));
  auto first = demo().report("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "NotAllowedError");
}

// The service's page hands the microphone to a frame of another origin (allow=
// "microphone"): WebKit then lets that frame ask, without saying which frame asks. No
// question may appear for it; while the hand-over stands, the page's own requests are
// denied too, since the program cannot tell them apart.
class DelegatedMediaTest : public MediaTest {
 protected:
  DelegatedMediaTest() { m_setup.demo.start_page = "test/desktop/media-delegated.html"; }
};

TEST_F(DelegatedMediaTest, AFrameHandedTheMicrophoneIsDeniedWithoutAQuestion) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto first = demo().report("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "NotAllowedError");
  EXPECT_TRUE(display().find_windows(kQuestion).empty());
}

class AppearanceTest : public DesktopFeaturesTest {
 protected:
  AppearanceTest() { m_setup.demo.start_page = "test/desktop/appearance.html"; }

  // The n-th report of the page's colour scheme (counting from 1).
  nlohmann::json scheme(int n) { return demo().report_json("scheme", kReportTimeout, n - 1); }
};

TEST_F(AppearanceTest, PagesFollowThePortalsColorScheme) {
  ASSERT_NO_FATAL_FAILURE(start_bus(1));  // prefer dark
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();
  // The first report may come before the portal answered; the page then sees a change.
  ASSERT_TRUE(wait_until(
      [&] {
        auto last = demo().peek("scheme");
        return last && last->json().value("dark", false);
      },
      20s))
      << "the page never saw the dark style";
  const int seen = demo().peek("scheme")->count;
  ASSERT_NO_FATAL_FAILURE(control("SetColorScheme", {"2"}));  // prefer light
  auto light = scheme(seen + 1);
  ASSERT_TRUE(light.is_object()) << "no change reached the page";
  EXPECT_FALSE(light.value("dark", true));
  ASSERT_NO_FATAL_FAILURE(control("SetColorScheme", {"1"}));
  auto dark = scheme(seen + 2);
  ASSERT_TRUE(dark.is_object());
  EXPECT_TRUE(dark.value("dark", false));
  EXPECT_FALSE(records("ReadOne").empty());
}

TEST_F(AppearanceTest, WithoutAPortalTheGtkThemeDecides) {
  for (const char* theme : {"Adwaita:dark", "Adwaita"}) {
    SCOPED_TRACE(theme);
    ASSERT_TRUE(demo().clear_reports());
    LaunchOptions options;
    options.env_set = {{"GTK_THEME", theme}};
    auto window = launch_and_wait_loaded("^Quenlo$", options);
    ASSERT_TRUE(window) << window.error();
    auto first = scheme(1);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.value("dark", false), std::string(theme) == "Adwaita:dark");
    ASSERT_TRUE(display().activate(*window));
    ASSERT_TRUE(display().key("ctrl+q"));
    ASSERT_TRUE(display().wait_until_gone());
  }
}

class SpellingTest : public DesktopFeaturesTest {
 protected:
  SpellingTest() { m_setup.demo.start_page = "test/desktop/appearance.html"; }

  // Types `text` into the page's field and counts the red pixels (the spelling marks)
  // in it.
  int red_pixels_after_typing(const std::string& lang, const std::string& text,
                              const std::string& name) {
    LaunchOptions options;
    options.env_set = {{"LANG", lang}, {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};
    auto window = launch_and_wait_loaded("^Quenlo$", options);
    if (!window) {
      ADD_FAILURE() << window.error();
      return -1;
    }
    auto field = demo().report_json("loaded").value("field", nlohmann::json::object());
    auto content = display().content_geometry(*window);
    if (!content) {
      ADD_FAILURE() << content.error();
      return -1;
    }
    const int x = content->x + field.value("x", 0);
    const int y = content->y + field.value("y", 0);
    const int w = field.value("width", 0);
    const int h = field.value("height", 0);
    EXPECT_TRUE(display().click(x + 20, y + 20));
    EXPECT_TRUE(display().type(text));
    int red = 0;
    // The checker marks words after a moment; look a few times.
    wait_until(
        [&] {
          auto shot = screenshot(name);
          if (!shot) return false;
          red = 0;
          for (int py = y; py < y + h && py < shot->height; ++py) {
            for (int px = x; px < x + w && px < shot->width; ++px) {
              Rgb c = shot->at(px, py);
              if (c.r > 170 && c.g < 110 && c.b < 110) ++red;
            }
          }
          return red > 0;
        },
        8s, 500ms);
    return red;
  }
};

TEST_F(SpellingTest, MisspeltWordIsMarkedWithAnEnglishDictionary) {
  if (!fs::exists("/usr/share/hunspell/en_US.dic")) {
    GTEST_SKIP() << "no English dictionary (hunspell-en-us) installed";
  }
  EXPECT_GT(red_pixels_after_typing("en_US.UTF-8", "Ths sentense is mispelt ", "misspelt"), 0);
}

TEST_F(SpellingTest, WithoutADictionaryNothingIsMarkedAndNothingFails) {
  // No dictionary exists for this language: no marks, and the page works as before.
  EXPECT_EQ(red_pixels_after_typing("xx_YY.UTF-8", "Ths sentense is mispelt ", "no-dictionary"), 0);
  EXPECT_TRUE(demo().report("scheme"));
}

}  // namespace
}  // namespace quenlo::e2e
