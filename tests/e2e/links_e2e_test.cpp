// Links of the program's own scheme, end to end on the real desktop machinery: the
// bundle's program registers its launcher entry in the test's private XDG_DATA_HOME
// (with the folder's handler cache), and `gio open` and `xdg-open` find it there with no
// desktop environment named. The demo service's /callback page reports each load it
// gets, and whether it was the window's main frame.
//
// The user's browser is a stand-in registered for https: it records the URL it is given
// and, for the demo's identity provider, "signs in" (curl follows the authorisation
// request) and hands the redirect it gets to the desktop with xdg-open, as a browser does
// with a scheme it cannot show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kBuiltBundle = binary_dir() / "bundle/quenlo";
constexpr char kLink[] = "com.quenlo.desktop:/callback?code=abc&state=xyz";

class LinksE2E : public E2ETest {
 protected:
  LinksE2E() { m_setup.demo.start_page = "test/signin/index.html"; }

  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    // The browser stand-in: records its argument; a request to the identity provider is
    // followed once and its redirect handed to the desktop.
    const fs::path browser = home() / "browser";
    std::ofstream(browser) << "#!/bin/sh\n"
                           << "printf '%s\\0' \"$1\" >> '" << browsed_path().string() << "'\n"
                           << "case \"$1\" in https://127.0.0.1:*/idp/*)\n"
                           << "  to=$(curl -sS --cacert '"
                           << (binary_dir() / "dev-cert/cert.pem").string()
                           << "' -o /dev/null -w '%header{location}' \"$1\") || exit 1\n"
                           << "  exec xdg-open \"$to\";;\n"
                           << "esac\n";
    fs::permissions(browser, fs::perms::owner_all);
    fs::create_directories(home() / ".local/share/applications");
    std::ofstream(home() / ".local/share/applications/quenlo-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(home() / ".config/mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=quenlo-test-browser.desktop\n"
        << "x-scheme-handler/https=quenlo-test-browser.desktop\n";
  }

  fs::path browsed_path() const { return home() / "browsed"; }
  std::vector<std::string> browsed() const {
    std::istringstream in(read_text(browsed_path()));
    std::vector<std::string> urls;
    for (std::string url; std::getline(in, url, '\0') && !in.eof();) urls.push_back(url);
    return urls;
  }
  fs::path applications() const { return home() / ".local/share/applications"; }

  // The program's environment with no desktop environment named: xdg-open then reads
  // the registrations in the private home.
  LaunchOptions options(std::vector<std::string> args = {}) const {
    LaunchOptions launch;
    launch.program = kBuiltBundle / "quenlo";
    launch.args = std::move(args);
    launch.env_unset = {"XDG_CURRENT_DESKTOP",      "DESKTOP_SESSION",         "KDE_FULL_SESSION",
                        "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "BROWSER"};
    return launch;
  }
  SpawnOptions spawn(std::vector<std::string> argv) const {
    SpawnOptions spawned;
    spawned.argv = std::move(argv);
    spawned.env_set = program_env();
    spawned.env_unset = options().env_unset;
    return spawned;
  }

  // Starts the bundle's program and waits until its entry is the scheme's handler.
  void start() {
    auto window = launch_and_wait_loaded("^Quenlo$", options());
    ASSERT_TRUE(window) << window.error();
    m_window = *window;
    ASSERT_TRUE(wait_until(
        [&] {
          return read_text(applications() / "mimeinfo.cache")
                     .find("x-scheme-handler/com.quenlo.desktop=com.quenlo.desktop.desktop;") !=
                 std::string::npos;
        },
        kReportTimeout))
        << "the launcher entry was not registered for the scheme:\n"
        << read_text(applications() / "com.quenlo.desktop.desktop");
  }

  void hide() {
    ASSERT_TRUE(display().activate(m_window));
    ASSERT_TRUE(display().key("ctrl+w"));
    ASSERT_TRUE(display().wait_until_gone());
  }

  void quit() {
    auto quit =
        run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
    ASSERT_TRUE(quit && quit->status == 0) << (quit ? quit->err : quit.error());
    ASSERT_TRUE(display().wait_until_gone());
    // The name on the bus goes with the loop: a launch from now on starts a new program.
    ASSERT_TRUE(wait_until(
        [&] {
          auto listed = run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                     "--object-path", "/org/freedesktop/DBus", "--method",
                                     "org.freedesktop.DBus.NameHasOwner", "com.quenlo.desktop"},
                                    program_env());
          return listed && listed->out.find("false") != std::string::npos;
        },
        kExitTimeout));
  }

  // The page requests of the window since the log was last cleared: what it loaded.
  std::vector<std::string> page_loads() {
    std::vector<std::string> loads;
    for (const RequestRecord& r : demo().requests()) {
      if (r.path.rfind("/report/", 0) == 0 || r.path == "/mac/latest.json" ||
          r.path == "/test/report.js" || r.path == "/whoami" || r.path == "/favicon.ico") {
        continue;
      }
      loads.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return loads;
  }

  std::string m_window;
  std::vector<Process> m_openers;
};

// Shown, hidden and not running: each opener's link loads the callback page once in
// the window's main frame, and the window comes forward. Not running, the program starts
// on that page instead of its start page.
TEST_F(LinksE2E, GioAndXdgOpenBringTheLinkToTheWindowShownHiddenOrNotRunning) {
  ASSERT_NO_FATAL_FAILURE(start());
  enum class State { kShown, kHidden, kNotRunning };
  struct Case {
    State state;
    std::vector<std::string> opener;
  };
  const Case cases[] = {
      {State::kShown, {"gio", "open", kLink}},   {State::kShown, {"xdg-open", kLink}},
      {State::kHidden, {"gio", "open", kLink}},  {State::kHidden, {"xdg-open", kLink}},
      {State::kNotRunning, {"xdg-open", kLink}}, {State::kNotRunning, {"gio", "open", kLink}},
  };
  bool running = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opener.front() + (c.state == State::kShown    ? " shown"
                                     : c.state == State::kHidden ? " hidden"
                                                                 : " not running"));
    if (c.state == State::kHidden) {
      ASSERT_NO_FATAL_FAILURE(hide());
    }
    if (c.state == State::kNotRunning && running) {
      ASSERT_NO_FATAL_FAILURE(quit());
    }
    ASSERT_TRUE(demo().clear_reports());
    ASSERT_TRUE(demo().clear_requests());

    // xdg-open waits for a program it starts itself; gio open does not.
    auto opener = Process::spawn(spawn(c.opener));
    ASSERT_TRUE(opener) << opener.error();
    if (c.state != State::kNotRunning) {
      EXPECT_EQ(opener->wait(kExitTimeout), 0);
    }
    m_openers.push_back(std::move(*opener));

    const nlohmann::json loaded = demo().report_json("callback");
    ASSERT_TRUE(loaded.is_object()) << "the link's page was not loaded";
    EXPECT_EQ(loaded.value("href", ""), demo().base_url() + "/callback?code=abc&state=xyz");
    EXPECT_EQ(loaded.value("mainFrame", false), true);
    auto window = display().wait_for_window();
    ASSERT_TRUE(window) << "the window did not come forward";
    m_window = *window;
    EXPECT_EQ(page_loads(), std::vector<std::string>{"GET /callback?code=abc&state=xyz"})
        << "the window loaded something else, or the link twice";
    running = true;
    if (c.state == State::kNotRunning) {
      ASSERT_NO_FATAL_FAILURE(quit());
      running = false;
    }
  }
}

// A whole sign-in: the service page's link goes to the browser, the identity provider
// sends the browser to the program's link, and the window exchanges the code (with the
// verifier only it holds) and ends signed in.
TEST_F(LinksE2E, SignInThroughTheBrowserComesBackToTheWindowSignedIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  const nlohmann::json page = demo().report_json("loaded");
  ASSERT_TRUE(page.is_object());
  EXPECT_TRUE(page["user"].is_null()) << "signed in before signing in";
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("Return"));  // the sign-in link has the focus

  const nlohmann::json signed_in = demo().report_json("signed-in");
  ASSERT_TRUE(signed_in.is_object()) << "no sign-in came back; the browser saw:\n"
                                     << (browsed().empty() ? "" : browsed().front());
  EXPECT_EQ(signed_in.value("user", ""), "ana") << signed_in.dump();
  EXPECT_EQ(signed_in.value("exchange", 0), 200) << signed_in.dump();

  // The browser got the authorisation request, with the program's link as the redirect.
  ASSERT_EQ(browsed().size(), 1u);
  const std::string request = browsed().front();
  EXPECT_EQ(request, page.value("signin", "")) << request;
  EXPECT_EQ(request.rfind("https://127.0.0.1:", 0), 0u) << request;
  EXPECT_NE(request.find("redirect_uri=com.quenlo.desktop%3A%2Fcallback"), std::string::npos);
  EXPECT_NE(request.find("code_challenge_method=S256"), std::string::npos);
  // The code came back to the window that started the sign-in, with its state.
  const nlohmann::json callback = demo().report_json("callback");
  ASSERT_TRUE(callback.is_object());
  EXPECT_EQ(callback.value("state", ""), page.value("state", "-"));
  EXPECT_EQ(callback.value("mainFrame", false), true);
  EXPECT_EQ(demo().count_requests("GET", "/callback"), 1);
  EXPECT_EQ(demo().count_requests("POST", "/token"), 1);

  // Back on the service's start page (through the program's link to it), the window
  // knows the user.
  ASSERT_TRUE(demo().clear_report("loaded"));
  auto home_link = Process::spawn(spawn({"gio", "open", "com.quenlo.desktop:/"}));
  ASSERT_TRUE(home_link) << home_link.error();
  EXPECT_EQ(home_link->wait(kExitTimeout), 0);
  const nlohmann::json again = demo().report_json("loaded");
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.value("user", ""), "ana");
}

// A link waits while a question is on screen and never answers it: the page's own
// confirm() (whose page the engine holds still anyway) and the program's alert (here
// "Open this link with Zoom?", which like the restart prompt leaves the page free to
// load). The question stays until the user answers it, the page gets the user's own
// answer, and then the link's page loads.
TEST_F(LinksE2E, ALinkWaitsForTheAnswerToTheQuestionOnScreen) {
  const fs::path meetings = home() / "meetings";
  std::ofstream(meetings) << "#!/bin/sh\nexit 0\n";
  fs::permissions(meetings, fs::perms::owner_all);
  std::ofstream(applications() / "quenlo-test-meetings.desktop")
      << "[Desktop Entry]\nType=Application\nName=Zoom\nExec=" << meetings.string()
      << " %u\nMimeType=x-scheme-handler/zoommtg;\n";
  std::ofstream(home() / ".config/mimeapps.list", std::ios::app)
      << "x-scheme-handler/zoommtg=quenlo-test-meetings.desktop\n";
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* ask_key;
    const char* question;  // the question's window title
    const char* answer_key;
  };
  const Case cases[] = {
      {"q", " says$", "Return"},
      {"z", "^Open this link with Zoom\\?$", "Escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    ASSERT_TRUE(demo().clear_reports());
    ASSERT_TRUE(display().activate(m_window));
    ASSERT_TRUE(display().key(c.ask_key));
    auto question = display().wait_for_window(c.question);
    ASSERT_TRUE(question) << question.error();
    ASSERT_TRUE(demo().clear_requests());

    auto opener = Process::spawn(spawn({"gio", "open", kLink}));
    ASSERT_TRUE(opener) << opener.error();
    EXPECT_EQ(opener->wait(kExitTimeout), 0);
    // The running program handles what reaches it in order: once About has come up for
    // the call made after the link, the link has been received.
    auto about = open_about_by_action();
    ASSERT_TRUE(about) << about.error();
    // A load the engine starts reaches the service a moment later: watched for a while.
    EXPECT_FALSE(wait_until([&] { return !page_loads().empty(); }, kQuietPeriod))
        << page_loads().front();
    EXPECT_FALSE(demo().peek("question-answer")) << "the link answered the question";
    EXPECT_FALSE(display().find_windows(c.question).empty()) << "the question went away";

    ASSERT_TRUE(display().activate(*question));
    ASSERT_TRUE(display().key(c.answer_key));
    if (std::string(c.ask_key) == "q") {
      auto answer = demo().report("question-answer");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "true") << "the page did not get the user's answer";
    }
    const nlohmann::json loaded = demo().report_json("callback");
    ASSERT_TRUE(loaded.is_object()) << "the waiting link was dropped";
    EXPECT_EQ(loaded.value("href", ""), demo().base_url() + "/callback?code=abc&state=xyz");
    EXPECT_EQ(page_loads(), std::vector<std::string>{"GET /callback?code=abc&state=xyz"});
    // Back to the page that asks.
    ASSERT_TRUE(demo().clear_report("loaded"));
    auto back = Process::spawn(spawn({"gio", "open", "com.quenlo.desktop:/"}));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->wait(kExitTimeout), 0);
    ASSERT_TRUE(demo().report("loaded"));
  }
}

// A service page that follows the program's own link gets the page it names in the
// window directly: the hidden window loads it and stays hidden (a trip through the
// desktop would have brought it forward), and the browser never sees the link.
TEST_F(LinksE2E, APagesOwnLinkLoadsItsPageWithoutATripThroughTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("l"));  // the page follows the link once it is hidden
  ASSERT_NO_FATAL_FAILURE(hide());
  const nlohmann::json loaded = demo().report_json("callback");
  ASSERT_TRUE(loaded.is_object()) << "the page's link was not followed";
  EXPECT_EQ(loaded.value("href", ""), demo().base_url() + "/callback?code=abc&state=xyz");
  EXPECT_EQ(loaded.value("mainFrame", false), true);
  EXPECT_TRUE(display().find_windows("^Quenlo$").empty()) << "the link went through the desktop";
  EXPECT_TRUE(browsed().empty()) << browsed().front();
  EXPECT_EQ(demo().count_requests("GET", "/callback"), 1);
}

class HostileLinksE2E : public LinksE2E {
 protected:
  HostileLinksE2E() { m_setup.display.accessibility = true; }
};

// Links that name anything but a service page, handed over by a second start the way a
// launcher's %u does: the hidden window stays hidden and loads nothing, no dialog or
// notification appears, and About counts each refusal.
TEST_F(HostileLinksE2E, HostileLinksLeaveTheWindowWhereItWas) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(hide());
  const std::vector<std::string> hostile = {
      "com.quenlo.desktop://example.com/callback?code=abc",
      "com.quenlo.desktop://user:pw@localhost/callback",
      "com.quenlo.desktop://:8443/callback",
      "javascript:alert(document.cookie)",
      "data:text/html,<script>alert(1)</script>",
      "com.quenlo.desktop:https://example.com/",
      "com.quenlo.desktop:/%2F%2Fexample.com/callback",
      "com.quenlo.desktop:/%5Cexample.com/callback",
      "com.quenlo.desktop:/callback\r\nLocation: https://example.com/",
      "com.quenlo.desktop:/callback?code=%00",
      "com.quenlo.desktop:/callback?code=\xff\xfe",
      "com.quenlo.desktop:/callback?code=" + std::string(64 * 1024, 'a'),
  };
  ASSERT_TRUE(demo().clear_requests());
  for (const std::string& link : hostile) {
    SCOPED_TRACE(link.substr(0, 60));
    auto second = Process::spawn(spawn({(kBuiltBundle / "quenlo").string(), link}));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->wait(kExitTimeout), 0);
  }
  auto about = open_about_by_action();
  ASSERT_TRUE(about) << about.error();
  const std::string expected = "Links refused: " + std::to_string(hostile.size());
  const std::string said = read_window_text(*about, expected);
  EXPECT_NE(said.find(normalized_text(expected)), std::string::npos) << said;
  EXPECT_FALSE(wait_until([&] { return !page_loads().empty(); }, kQuietPeriod))
      << page_loads().front();
  EXPECT_TRUE(display().find_windows("^Quenlo$").empty()) << "a refused link showed the window";
  EXPECT_FALSE(demo().peek("callback"));
  EXPECT_TRUE(browsed().empty()) << browsed().front();
}

// Every entry the program and its package declare passes the validator and declares the
// scheme.
TEST_F(LinksE2E, EveryEntryValidatesAndDeclaresTheScheme) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path entries[] = {kBuiltBundle / "share/applications/com.quenlo.desktop.desktop",
                              applications() / "com.quenlo.desktop.desktop"};
  for (const fs::path& entry : entries) {
    SCOPED_TRACE(entry.string());
    auto r = run_command({"desktop-file-validate", entry.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0) << r->out << r->err;
    EXPECT_EQ(r->out.find("error"), std::string::npos) << r->out;
    const std::string text = read_text(entry);
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/com.quenlo.desktop;\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" %u\n"), std::string::npos) << text;
  }
}

// The launcher's permission travels with the link: the running program loads the page,
// then presents its hidden window with the token (Wayland's xdg-activation, X11's
// startup-notification id), on both display systems.
class LinkTokenE2E : public BothBackends<LinksE2E> {};

TEST_P(LinkTokenE2E, ALinkBringsTheHiddenWindowForwardWithItsLaunchersToken) {
  const bool wayland = GetParam() == Backend::Wayland;
  LaunchOptions first = options();
  if (wayland) first.env_set = {{"WAYLAND_DEBUG", "client"}};
  Process* app = launch(first);
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(demo().report("loaded"));
  m_window = *window;
  ASSERT_NO_FATAL_FAILURE(hide());

  const std::string token = wayland ? "quenlo-link-activation-51c2" : "quenlo-link-launch_TIME77";
  SpawnOptions second = spawn({(kBuiltBundle / "quenlo").string(), kLink});
  second.env_set.emplace_back(wayland ? "XDG_ACTIVATION_TOKEN" : "DESKTOP_STARTUP_ID", token);
  auto again = Process::spawn(second);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->wait(kExitTimeout), 0);
  const nlohmann::json loaded = demo().report_json("callback");
  ASSERT_TRUE(loaded.is_object()) << "the link's page was not loaded";
  EXPECT_EQ(loaded.value("href", ""), demo().base_url() + "/callback?code=abc&state=xyz");
  auto shown = display().wait_for_window();
  ASSERT_TRUE(shown) << "the link did not bring the window back";
  if (wayland) {
    const std::string request = "activate(\"" + token + "\"";
    EXPECT_TRUE(wait_until([&] { return app->stderr_text().find(request) != std::string::npos; },
                           kReportTimeout))
        << "no activation with the launcher's token in the program's trace";
  } else {
    EXPECT_TRUE(wait_until([&] { return display().startup_id(*shown) == token; }, 10s))
        << "startup id: \"" << display().startup_id(*shown) << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(, LinkTokenE2E, kBothBackends, backend_test_name);

}  // namespace
}  // namespace quenlo::e2e
