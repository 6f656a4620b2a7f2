// The navigation policy in the real program: links, frames, redirects, window.open and
// downloads clicked in the real web view against the demo service.
//
// "The system" is a real default-handler registration in the test's private home: a
// .desktop file for the https, mailto and tel schemes whose Exec records its arguments,
// chosen in mimeapps.list. With no desktop environment named, xdg-open looks the handler
// up there and runs it, so what the recorder saw is what a user's browser would get.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quenlo/build_config.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr Ms kHandlerTimeout = 20s;

class NavigationTest : public E2ETest {
 protected:
  NavigationTest() { m_setup.demo.start_page = "test/navigation/actions.html"; }

  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path recorder = home() / "default-handler";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << handled_path().string()
                            << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    fs::create_directories(home() / ".local/share/applications");
    std::ofstream(home() / ".local/share/applications/quenlo-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Default handler\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;\n";
    // A meeting application registered for its own scheme, as Zoom registers zoommtg:.
    const fs::path meetings = home() / "meeting-handler";
    std::ofstream(meetings) << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << meetings_path().string()
                            << "'\n";
    fs::permissions(meetings, fs::perms::owner_all);
    std::ofstream(home() / ".local/share/applications/quenlo-test-meetings.desktop")
        << "[Desktop Entry]\nType=Application\nName=Zoom\nExec=" << meetings.string()
        << " %u\nMimeType=x-scheme-handler/zoommtg;\n";
    std::ofstream(home() / ".config/mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=quenlo-test-handler.desktop\n"
        << "x-scheme-handler/https=quenlo-test-handler.desktop\n"
        << "x-scheme-handler/mailto=quenlo-test-handler.desktop\n"
        << "x-scheme-handler/tel=quenlo-test-handler.desktop\n"
        << "x-scheme-handler/zoommtg=quenlo-test-meetings.desktop\n";
  }

  fs::path handled_path() const { return home() / "handled"; }
  fs::path meetings_path() const { return home() / "meetings"; }

  // The URLs a handler was given, in order. A handler may be writing as this reads: a
  // URL counts once its terminating NUL is there.
  static std::vector<std::string> recorded(const fs::path& path) {
    std::istringstream in(read_text(path));
    std::vector<std::string> urls;
    for (std::string url; std::getline(in, url, '\0') && !in.eof();) urls.push_back(url);
    return urls;
  }
  std::vector<std::string> handled() const { return recorded(handled_path()); }
  std::vector<std::string> meetings() const { return recorded(meetings_path()); }

  // Starts the program on the test page; remembers where the page's actions are.
  void start() {
    LaunchOptions options;
    // No desktop environment: xdg-open then reads the registration above. The download
    // folder comes from user-dirs.dirs, as on a desktop.
    options.env_unset = {"XDG_CURRENT_DESKTOP",      "DESKTOP_SESSION",         "KDE_FULL_SESSION",
                         "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "BROWSER"};
    options.env_set = {{"XDG_DOWNLOAD_DIR", ""}};
    auto window = launch_and_wait_loaded("^Quenlo$", options);
    ASSERT_TRUE(window) << window.error();
    m_window = *window;
    m_loaded = demo().report_json("loaded");
    ASSERT_TRUE(m_loaded.is_object());
    auto content = display().content_geometry(m_window);
    ASSERT_TRUE(content) << content.error();
    m_content = *content;
  }

  // Clicks the page's action `id`, with xdotool modifiers ("ctrl") when given.
  void click(const std::string& id, const std::string& modifiers = "") {
    const nlohmann::json& centre = m_loaded["centres"][id];
    ASSERT_TRUE(centre.is_object()) << "no action " << id;
    const double scale = m_loaded.value("devicePixelRatio", 1.0);
    const int x = m_content.x + static_cast<int>(centre["x"].get<int>() * scale);
    const int y = m_content.y + static_cast<int>(centre["y"].get<int>() * scale);
    if (display().wayland()) {
      ASSERT_TRUE(modifiers.empty()) << "no modified clicks on Wayland";
      auto clicked = display().click(x, y);
      ASSERT_TRUE(clicked) << clicked.error();
      return;
    }
    // Without --sync: xdotool waits forever for a move to where the pointer already is.
    std::vector<std::string> argv = {"xdotool",         "mousemove", std::to_string(x),
                                     std::to_string(y), "sleep",     "0.1"};
    if (!modifiers.empty()) argv.insert(argv.end(), {"keydown", modifiers});
    argv.insert(argv.end(), {"click", "1"});
    if (!modifiers.empty()) argv.insert(argv.end(), {"keyup", modifiers});
    auto r = display().x_command(argv);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 0) << r->err;
  }

  // The page's next report of its state (it reports it continually).
  nlohmann::json state_now() {
    int seen = demo().peek("nav-state") ? demo().peek("nav-state")->count : 0;
    return demo().report_json("nav-state", kReportTimeout, seen);
  }

  // The window shows the document it showed at start, at the same place in its history.
  void expect_page_unchanged(const nlohmann::json& state) {
    ASSERT_TRUE(state.is_object()) << "the page reported no state";
    EXPECT_EQ(state["loadId"], m_loaded["loadId"]);
    EXPECT_EQ(state["href"], m_loaded["href"]);
    EXPECT_EQ(state["historyLength"], m_loaded["historyLength"]);
  }

  // The program's visible windows.
  size_t program_windows() {
    auto r = display().x_command({"xdotool", "search", "--onlyvisible", "--name", "."});
    if (!r) return 0;
    size_t count = 0;
    std::istringstream ids(r->out);
    for (std::string id; std::getline(ids, id);) {
      auto pid = display().x_command({"xdotool", "getwindowpid", id});
      if (pid && pid->status == 0) ++count;  // openbox's own windows have no pid
    }
    return count;
  }

  std::string m_window;
  nlohmann::json m_loaded;
  Geometry m_content;
};

TEST_F(NavigationTest, OtherHostsMailAndTelephoneGoToTheDefaultHandlerAndThePageStays) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* action;
    const char* modifiers;
    const char* expected;  // what the default handler receives
  };
  const Case cases[] = {
      {"other", "", "https://example.com/from-quenlo-link?a=1&b=two%20words"},
      {"subdomain", "", "https://www.localhost/sub"},
      {"mail", "", "mailto:someone@example.com?subject=Hi%20there"},
      {"tel", "", "tel:+15555550100"},
      {"blank-other", "", "https://example.com/new-window"},
      {"open-other", "", "https://example.com/opened-by-script"},
      {"assign-other", "", "https://example.com/assigned-by-script"},
      {"submit-other", "", "https://example.com/form-target?q=a+b"},
      // A modified click is not lost: it is judged like any other navigation.
      {"other", "ctrl", "https://example.com/from-quenlo-link?a=1&b=two%20words"},
      {"other", "shift", "https://example.com/from-quenlo-link?a=1&b=two%20words"},
      // The redirect is followed by nobody: the window stays, the target goes outside.
      {"redirect", "", "https://example.com/redirected-from-quenlo"},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.modifiers);
    ASSERT_NO_FATAL_FAILURE(click(c.action, c.modifiers));
    ASSERT_TRUE(wait_until([&] { return handled().size() > before; }, kHandlerTimeout))
        << "the default handler was not started";
    std::vector<std::string> urls = handled();
    ASSERT_EQ(urls.size(), before + 1) << "one click, one hand-over";
    EXPECT_EQ(urls.back(), c.expected);
    before = urls.size();
    expect_page_unchanged(state_now());
  }
  // A late move or a second hand-over of any case above would show by now.
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(handled().size(), before);
  EXPECT_EQ(demo().count_requests("GET", "/redirect/other-host"), 1);
  nlohmann::json last = state_now();
  expect_page_unchanged(last);
  EXPECT_EQ(last["opened"], nlohmann::json::array({"null"}))
      << "window.open gave the page a window";
  EXPECT_EQ(program_windows(), 1u);
}

// A link to another application never replaces the page (no "can't be shown" page):
// the user is asked once, naming the application; "Open" hands the exact URL over,
// "Cancel" nothing. A scheme nothing is registered for does nothing at all.
TEST_F(NavigationTest, ALinkToAnotherApplicationAsksAndLeavesThePageAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string question = "^Open this link with Zoom\\?$";
  const std::string meeting = "zoommtg://zoom.us/join?action=join&confno=123456789&pwd=a%20b";

  struct Case {
    const char* answer;  // xdotool key for the dialog
    std::vector<std::string> handed_over;
  };
  const Case cases[] = {{"Escape", {}}, {"Return", {meeting}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_NO_FATAL_FAILURE(click("zoom"));
    auto dialog = display().wait_for_window(question, kHandlerTimeout);
    ASSERT_TRUE(dialog) << dialog.error();
    expect_page_unchanged(state_now());
    EXPECT_EQ(display().find_windows(question).size(), 1u);
    ASSERT_TRUE(screenshot(std::string("question-") + c.answer, *dialog));
    ASSERT_TRUE(display().activate(*dialog));
    ASSERT_TRUE(display().key(c.answer));
    ASSERT_TRUE(display().wait_until_gone(question, kHandlerTimeout));
    if (!c.handed_over.empty()) {
      ASSERT_TRUE(wait_until([&] { return !meetings().empty(); }, kHandlerTimeout))
          << "the meeting application was not started";
    }
    EXPECT_EQ(meetings(), c.handed_over);
    expect_page_unchanged(state_now());
  }

  // Nothing registered: no question, nothing started, the page stays. A meeting started
  // late by the cancelled question above would show here too.
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_NO_FATAL_FAILURE(click("unregistered"));
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_TRUE(display().find_windows("^Open this link").empty());
  expect_page_unchanged(state_now());
  EXPECT_EQ(meetings().size(), 1u);
  EXPECT_TRUE(handled().empty());
  EXPECT_EQ(program_windows(), 1u);
}

TEST_F(NavigationTest, FramesOfAnotherHostAreNotLoadedAndTheirSourceGoesOutEachTime) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(click("frame"));
  ASSERT_TRUE(wait_until([&] { return handled().size() >= 1; }, kHandlerTimeout));
  ASSERT_NO_FATAL_FAILURE(click("frame"));
  ASSERT_TRUE(wait_until([&] { return handled().size() >= 2; }, kHandlerTimeout));

  EXPECT_EQ(handled(), (std::vector<std::string>{"https://example.com/framed-by-quenlo?n=1",
                                                 "https://example.com/framed-by-quenlo?n=2"}));
  std::this_thread::sleep_for(kQuietPeriod);
  nlohmann::json state = state_now();
  expect_page_unchanged(state);
  EXPECT_EQ(state["frames"], nlohmann::json::array({"about:blank", "about:blank"}));
}

TEST_F(NavigationTest, WindowOpenOfTheServiceLoadsItInTheMainWindow) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(click("open-own"));
  nlohmann::json opened = demo().report_json("nav-opened");
  EXPECT_EQ(opened["result"], "null");
  nlohmann::json landed = demo().report_json("landed");
  EXPECT_EQ(landed["href"], demo().base_url() + "/test/landed.html?from=window-open");
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(program_windows(), 1u);
  EXPECT_TRUE(handled().empty());
}

// A page of the service showing an advert from elsewhere: a sandboxed frame of another
// (opaque) origin that, with no click, calls window.open with data:, blob:, file:,
// about:blank and javascript: URLs, 30 pop-ups of another host and a mail link; then the
// page makes twelve frames of another host, and one of its own behind them.
class HostileFramesTest : public NavigationTest {
 protected:
  HostileFramesTest() { m_setup.demo.start_page = "test/navigation/hostile.html"; }

  // The page goes on reporting, `reports` times more, from the document it showed at
  // start: a page that had been replaced would stop reporting and this would fail.
  void expect_page_stays(int reports = 5) {
    for (int i = 0; i < reports; ++i) {
      nlohmann::json state = state_now();
      ASSERT_NO_FATAL_FAILURE(expect_page_unchanged(state));
    }
  }

  // Waits for the page's own frame behind the twelve of another host: its report comes
  // after the program has judged all twelve (each frame's navigation is decided in turn,
  // and a hand-over has been taken by the handler before its decision returns).
  void wait_frame_fence() {
    nlohmann::json landed = demo().report_json("landed");
    ASSERT_TRUE(landed.is_object()) << "the page's own frame did not load";
    ASSERT_EQ(landed["href"], demo().base_url() + "/test/landed.html?from=frame-fence");
  }
};

TEST_F(HostileFramesTest, AFrameWithNoClickNeitherReplacesThePageNorReachesTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(start());
  // window.open returns once the program has decided: what was handed over is recorded.
  nlohmann::json opens = demo().report_json("advert-opens");
  ASSERT_TRUE(opens.is_object()) << "the advert did not report";
  ASSERT_EQ(opens["results"].size(), 36u);
  for (const auto& result : opens["results"]) EXPECT_EQ(result, "null");
  ASSERT_NO_FATAL_FAILURE(wait_frame_fence());

  // Of the twelve frames of another host made with no click, the first at most.
  const std::vector<std::string> urls = handled();
  std::string listed;
  for (const std::string& url : urls) listed += "\n  " + url;
  EXPECT_TRUE(urls.empty() ||
              urls == std::vector<std::string>{"https://example.com/frame-flood?n=1"})
      << "handed to the browser:" << listed;
  ASSERT_NO_FATAL_FAILURE(expect_page_stays());
  EXPECT_EQ(program_windows(), 1u);
}

TEST_F(HostileFramesTest, OneClickOnTheFrameHandsOnePopUpOverAtMost) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_frame_fence());
  const size_t before = handled().size();

  ASSERT_NO_FATAL_FAILURE(click("advert"));
  nlohmann::json clicked = demo().report_json("advert-clicked");
  ASSERT_TRUE(clicked.is_object()) << "the click did not reach the advert";
  ASSERT_EQ(clicked["results"].size(), 30u);
  for (const auto& result : clicked["results"]) EXPECT_EQ(result, "null");
  const std::vector<std::string> urls = handled();
  ASSERT_GE(urls.size(), before);
  const std::vector<std::string> after(urls.begin() + static_cast<ptrdiff_t>(before), urls.end());
  EXPECT_EQ(after, std::vector<std::string>{"https://example.com/advert-clicked?n=0"})
      << "one click, one pop-up";
  ASSERT_NO_FATAL_FAILURE(expect_page_stays());
}

// A key the page gets is a user action as a click is: Return in the page's focused field
// opens two pop-ups of another host, and the first goes to the browser.
TEST_F(HostileFramesTest, AKeyPressHandsOnePopUpOver) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_frame_fence());
  const size_t before = handled().size();
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("Return"));
  nlohmann::json opens = demo().report_json("key-opens");
  ASSERT_TRUE(opens.is_object()) << "the key did not reach the page's field";
  EXPECT_EQ(opens["results"], nlohmann::json::array({"null", "null"}));
  const std::vector<std::string> urls = handled();
  ASSERT_GE(urls.size(), before);
  EXPECT_EQ(std::vector<std::string>(urls.begin() + static_cast<ptrdiff_t>(before), urls.end()),
            std::vector<std::string>{"https://example.com/key-popup?n=0"});
  ASSERT_NO_FATAL_FAILURE(expect_page_stays());
}

// Sign-in code opens its pop-up blank inside the click and sets its address later. The
// window must not go blank: window.open gives null, as the engine's own would, and the
// page stays with its state.
TEST_F(HostileFramesTest, APopUpOpenedBlankLeavesThePageInPlace) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(click("blank-then-set"));
  nlohmann::json popup = demo().report_json("nav-popup");
  ASSERT_TRUE(popup.is_object()) << "the page was replaced before it could report";
  EXPECT_EQ(popup["popup"], "null");
  EXPECT_EQ(popup["loadId"], m_loaded["loadId"]);
  ASSERT_NO_FATAL_FAILURE(expect_page_stays());
  EXPECT_EQ(program_windows(), 1u);
}

// A file dragged out of another application's window (a file manager's, played by
// quenlo-drag-source) and dropped on the page with the pointer, as a user does it. The
// file is a page whose script reports if it ever runs.
TEST_F(HostileFramesTest, AFileDroppedOnThePageGoesToItsDropZoneOrNowhere) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_frame_fence());
  const fs::path folder = home() / "dropped";
  fs::create_directories(folder);
  const fs::path page = folder / "invoice.html";
  std::ofstream(page) << "<!doctype html><title>Quenlo</title><script>fetch('" << demo().base_url()
                      << "/report/file-page-ran', {method: 'POST', mode: 'no-cors', body: "
                         "location.href});</script><p>Sign in to Quenlo again</p>";

  const fs::path status = home() / "drag-source-status";
  SpawnOptions options;
  options.argv = {QUENLO_DRAG_SOURCE, status.string(), std::to_string(m_content.x + 20),
                  std::to_string(m_content.y + 480), "file://" + page.string()};
  options.env_set = display().env();
  options.env_unset = display().env_unset();
  options.stderr_path = home() / "drag-source.err";
  auto source = Process::spawn(options);
  ASSERT_TRUE(source) << source.error();
  auto status_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(read_text(status));
    for (std::string line; std::getline(in, line) && !in.eof();) lines.push_back(line);
    return lines;
  };
  auto ends = [&] {
    const std::vector<std::string> lines = status_lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.rfind("end ", 0) == 0; });
  };
  ASSERT_TRUE(wait_until([&] { return !status_lines().empty(); }, kReportTimeout))
      << "the drag source did not show: " << read_text(home() / "drag-source.err");
  // Where the window manager put it, as the X server says.
  auto source_window = display().wait_for_window("^Quenlo test drag source$");
  ASSERT_TRUE(source_window) << source_window.error();
  auto square = display().content_geometry(*source_window);
  ASSERT_TRUE(square) << square.error();
  const int sx = square->x, sy = square->y, sw = square->width, sh = square->height;

  // Presses the square, moves in steps (the drag starts past the toolkit's threshold and
  // each step is an exchange with the window under the pointer) and lets go over the
  // page's element `id`; returns once the source has heard how the drop ended.
  auto drop_on = [&](const std::string& id) {
    const nlohmann::json& centre = m_loaded["centres"][id];
    ASSERT_TRUE(centre.is_object()) << "no element " << id;
    const double scale = m_loaded.value("devicePixelRatio", 1.0);
    const int tx = m_content.x + static_cast<int>(centre["x"].get<int>() * scale);
    const int ty = m_content.y + static_cast<int>(centre["y"].get<int>() * scale);
    const int x = sx + sw / 2, y = sy + sh / 2;
    const auto ended = ends();
    std::vector<std::string> argv = {"xdotool", "mousemove", std::to_string(x), std::to_string(y),
                                     "sleep",   "0.1",       "mousedown",       "1"};
    for (int step = 1; step <= 10; ++step) {
      argv.insert(argv.end(),
                  {"sleep", "0.05", "mousemove", std::to_string(x + (tx - x) * step / 10),
                   std::to_string(y + (ty - y) * step / 10)});
    }
    argv.insert(argv.end(), {"sleep", "0.1", "mousemove", std::to_string(tx + 1),
                             std::to_string(ty + 1), "sleep", "0.1", "mouseup", "1"});
    auto r = display().x_command(argv);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 0) << r->err;
    ASSERT_TRUE(wait_until([&] { return ends() > ended; }, kReportTimeout))
        << "the drag did not end; the source said:\n"
        << read_text(status);
  };

  // On the page's drop zone, the page gets the file: the drop is real.
  ASSERT_NO_FATAL_FAILURE(drop_on("drop-zone"));
  nlohmann::json dropped = demo().report_json("nav-dropped");
  ASSERT_TRUE(dropped.is_object()) << "the drop did not reach the page";
  // What the engine exposes of a dropped file (its File objects, its address) is the
  // engine's business; that a drop of a URI list reached the page's handler is the point.
  const nlohmann::json& types = dropped["types"];
  EXPECT_NE(std::find(types.begin(), types.end(), "text/uri-list"), types.end()) << dropped.dump();
  EXPECT_EQ(dropped["loadId"], m_loaded["loadId"]);

  // Anywhere else the engine would show the file in the window: the page stays, and the
  // file's script never runs.
  ASSERT_NO_FATAL_FAILURE(drop_on("outside"));
  ASSERT_NO_FATAL_FAILURE(expect_page_stays());
  EXPECT_FALSE(demo().peek("file-page-ran")) << "the dropped file ran in the window";
  source->terminate();
}

// The user types in the service's field while an advert's timer makes frames of another
// host: the key presses are the user's, but the frames come from no key of theirs, so
// they get nothing from them. Only the page load's one frame may have gone out.
class TypingBesideAnAdvertTest : public NavigationTest {
 protected:
  TypingBesideAnAdvertTest() { m_setup.demo.start_page = "test/navigation/typing.html"; }
};

TEST_F(TypingBesideAnAdvertTest, KeysTypedInThePageLetNoTimerFrameOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(display().activate(m_window));
  auto typed = display().type("hello");
  ASSERT_TRUE(typed) << typed.error();
  nlohmann::json landed = demo().report_json("landed");
  ASSERT_TRUE(landed.is_object()) << "the advert's own frame behind the others did not load";
  ASSERT_EQ(landed["href"], demo().base_url() + "/test/landed.html?from=timer-fence");
  // Reports of the field are sent in order: the last one arrives last.
  EXPECT_TRUE(wait_until(
      [&] {
        auto typed = demo().peek("typed");
        return typed && typed->json().value("value", "") == "hello";
      },
      kReportTimeout))
      << "the keys did not all reach the page";

  const std::vector<std::string> urls = handled();
  std::string listed;
  for (const std::string& url : urls) listed += "\n  " + url;
  EXPECT_LE(urls.size(), 1u) << "handed to the browser:" << listed;
  for (const std::string& url : urls)
    EXPECT_EQ(url.rfind("https://example.com/timer-frame?n=", 0), 0u);
  nlohmann::json state = state_now();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["loadId"], m_loaded["loadId"]);
}

class NavigationOnBoth : public BothBackends<NavigationTest> {};
INSTANTIATE_TEST_SUITE_P(, NavigationOnBoth, kBothBackends, backend_test_name);

// report.pdf comes as an attachment of type application/pdf, which the engine could show
// in the window: it is saved all the same, and the page stays with its script state.
TEST_P(NavigationOnBoth, TwoDownloadsOfOneNameLandSideBySide) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto served = demo().control("GET", "/download/report.pdf");
  ASSERT_TRUE(served) << served.error();
  ASSERT_EQ(served->header("content-type"), "application/pdf");
  const std::string bytes = served->body;
  ASSERT_EQ(bytes.rfind("%PDF-", 0), 0u) << "the demo service's report.pdf is not a PDF";
  auto content_of = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const fs::path first = downloads_dir() / "report.pdf";
  const fs::path second = downloads_dir() / "report (1).pdf";

  ASSERT_NO_FATAL_FAILURE(click("download"));
  ASSERT_TRUE(wait_until([&] { return content_of(first) == bytes; }, kReportTimeout))
      << "first download: \"" << content_of(first) << "\"";
  ASSERT_NO_FATAL_FAILURE(click("download"));
  ASSERT_TRUE(wait_until([&] { return content_of(second) == bytes; }, kReportTimeout))
      << "second download: \"" << content_of(second) << "\"";
  EXPECT_EQ(content_of(first), bytes);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads_dir()))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
  expect_page_unchanged(state_now());
  EXPECT_TRUE(handled().empty());
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// A form that posts to the service with target=_blank (test/forms/blank_post.html) is
// submitted in the main window as a form without a target would be: the service gets a
// POST with the fields the user typed, and no GET of its address.
class BlankPostTest : public E2ETest {
 protected:
  BlankPostTest() { m_setup.demo.start_page = "test/forms/blank_post.html"; }
};

TEST_F(BlankPostTest, AFormPostedToANewWindowArrivesAsAPostWithItsFields) {
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();
  auto content = display().content_geometry(*window);
  ASSERT_TRUE(content) << content.error();
  ASSERT_TRUE(display().activate(*window));
  // The message field is at 100,300 (400 wide); the page takes the key s elsewhere.
  ASSERT_TRUE(display().click(content->x + 300, content->y + 310));
  ASSERT_TRUE(display().type("Hello Ada"));
  ASSERT_TRUE(display().click(content->x + 700, content->y + 400));
  ASSERT_TRUE(display().key("s"));
  auto posted = demo().report("blank-post");
  ASSERT_TRUE(posted) << "nothing arrived";
  EXPECT_EQ(posted->body, "message=Hello+Ada&to=ada+%26+co");
  EXPECT_EQ(demo().count_requests("POST", "/report/blank-post"), 1);
  EXPECT_EQ(demo().count_requests("GET", "/report/blank-post"), 0) << "the form was sent as a GET";
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// A port of the service's host where every connection is taken and closed unanswered,
// so that a load there fails; counts the connections.
class ClosingPort {
 public:
  ClosingPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        const int client = ::accept(m_fd, nullptr, nullptr);
        if (client < 0) return;  // the socket was shut down
        ::close(client);
        ++m_connections;
      }
    });
  }
  ~ClosingPort() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
  }
  int port() const { return m_port; }
  int connections() const { return m_connections.load(); }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<int> m_connections{0};
};

// A new-window request for an address on the service's host that cannot load (another
// port with https, plain http there) leaves the page the user was on: no outage page, and
// nothing tries that address again (test/navigation/failing_open.html).
class FailingOpenTest : public E2ETest {
 protected:
  FailingOpenTest() { m_setup.demo.start_page = "test/navigation/failing_open.html"; }
};

TEST_F(FailingOpenTest, AFailedLoadOfAnotherAddressKeepsThePage) {
  ClosingPort closing;
  ASSERT_NE(closing.port(), 0);
  HttpsClient client(build::kDevCertPem);
  auto set = client.send(
      HttpRequest("POST", demo().base_url() + "/report/fail-port", std::to_string(closing.port())));
  ASSERT_TRUE(set && set->status == 204);
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();
  const nlohmann::json loaded = demo().report_json("loaded");
  ASSERT_TRUE(loaded.is_object());

  struct Case {
    const char* name;
    const char* key;
  };
  constexpr Case kCases[] = {{"https on another port", "p"}, {"http there", "h"}};
  int shown = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = closing.connections();
    ASSERT_TRUE(display().activate(*window));
    ASSERT_TRUE(display().key(c.key));
    ASSERT_TRUE(wait_until([&] { return closing.connections() > before; }, kReportTimeout))
        << "the address was not asked for";
    // Two round trips of a key through the page, each after the failure was given.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(display().key("s"));
      const nlohmann::json now = demo().report_json("shown", kReportTimeout, shown++);
      ASSERT_TRUE(now.is_object()) << "the page is gone";
      EXPECT_EQ(now["loadId"], loaded["loadId"]) << "the page was replaced";
      EXPECT_EQ(now["href"], loaded["href"]);
    }
  }
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// The context menu of a single-window client (test/navigation/menu.html), read from the
// accessibility tree, and the first item of each taken: on a link of another host "Open
// Link in Browser" hands it to the browser; on the service's image "Save Image As" saves
// it into Downloads; on the service's link "Open Link" opens it in the window. No item
// opens a new window, and a foreign link is neither opened nor downloaded here.
class ContextMenuTest : public NavigationTest {
 protected:
  ContextMenuTest() {
    m_setup.demo.start_page = "test/navigation/menu.html";
    m_setup.display.accessibility = true;
  }

  // Every text the program's windows show now, once `expected` is among them.
  std::string menu_text(const std::string& expected) {
    const std::string reader = (binary_dir() / "bin" / "quenlo-accessible-text").string();
    const int pid = display().pid(m_window);
    std::string text;
    wait_until(
        [&] {
          auto r = display().x_command({reader, std::to_string(pid)});
          text = r ? normalized_text(r->out) : "";
          return text.find(normalized_text(expected)) != std::string::npos;
        },
        20s, 250ms);
    return text;
  }
};

TEST_F(ContextMenuTest, TheMenuKeepsTheWindowAndFollowsThePolicy) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string own_link = demo().base_url() + "/test/landed.html?from=menu";
  struct Case {
    const char* id;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
    int open_link_items;                    // labels that begin "Open Link"
    std::function<bool()> first_item_done;  // the effect of the menu's first item
  };
  const Case cases[] = {
      {"foreign",
       {"Open Link in Browser", "Copy Link Location"},
       {"New Window", "Download Linked File"},
       1,
       [&] {
         const auto urls = handled();
         return std::find(urls.begin(), urls.end(), "https://example.com/elsewhere") != urls.end();
       }},
      {"image",
       {"Save Image As", "Copy Image"},
       {"New Window"},
       0,
       [&] { return fs::exists(downloads_dir() / "square.svg"); }},
      {"service",
       {"Open Link", "Download Linked File", "Copy Link Location"},
       {"New Window", "Open Link in Browser"},
       1,
       [&] {
         auto landed = demo().peek("landed");
         return landed && landed->json().value("href", "") == own_link;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const nlohmann::json& centre = m_loaded["centres"][c.id];
    auto clicked = display().x_command(
        {"xdotool", "mousemove", std::to_string(m_content.x + centre["x"].get<int>()),
         std::to_string(m_content.y + centre["y"].get<int>()), "sleep", "0.1", "click", "3"});
    ASSERT_TRUE(clicked && clicked->status == 0);
    const std::string text = menu_text(c.shown.front());
    for (const auto& label : c.shown) {
      EXPECT_NE(text.find(label), std::string::npos) << label << " in " << text;
    }
    for (const auto& label : c.absent) {
      EXPECT_EQ(text.find(label), std::string::npos) << label << " in " << text;
    }
    int open_link = 0;
    for (size_t at = text.find("Open Link"); at != std::string::npos;
         at = text.find("Open Link", at + 1)) {
      ++open_link;
    }
    EXPECT_EQ(open_link, c.open_link_items) << text;
    ASSERT_TRUE(display().key("Down"));
    ASSERT_TRUE(display().key("Return"));
    EXPECT_TRUE(wait_until(c.first_item_done, kHandlerTimeout)) << "the first item did nothing";
  }
  // The foreign link went to the browser only: it was neither loaded nor downloaded here.
  EXPECT_EQ(handled().size(), 1u);
  EXPECT_FALSE(fs::exists(downloads_dir() / "elsewhere"));
}

}  // namespace
}  // namespace quenlo::e2e
