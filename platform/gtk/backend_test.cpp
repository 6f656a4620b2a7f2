// The GTK backend against the real WebKit engine, on a private X server: what the rest
// of the program relies on and no fake can show. One event loop per process, so the
// scenarios run inside one loop, each checked as it completes.
#include "platform/gtk/backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/glib_util.h"
#include "platform/gtk/runtime_impl.h"
#include "platform/prepared_alert.h"

namespace quenlo::platform::gtk {
namespace {

// Starts Xvfb on a free display number and points DISPLAY at it; stops it on exit.
class PrivateDisplay {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }
  ~PrivateDisplay() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }

 private:
  pid_t m_pid = -1;
};

// Runs a command to completion with the test's display; its exit status.
int run_command(const std::string& command) { return std::system(command.c_str()); }

constexpr char kPage[] = R"html(<!doctype html><html><body>
<script>
const post = (value) => window.webkit.messageHandlers.probe.postMessage(JSON.stringify(value));
post({kind: 'early', early: window.__early || null});
fetch('ipc://localhost/echo%20me?x=1', {method: 'POST', headers: {'X-Probe': 'yes', 'Content-Type': 'text/plain'},
                                       body: 'ping'})
  .then(r => r.text().then(t => post({kind: 'fetch', status: r.status, body: t, header: r.headers.get('X-Answer')})))
  .catch(e => post({kind: 'fetch', error: String(e)}));
fetch('ipc://localhost/throw', {method: 'POST', body: 'x'})
  .then(r => r.text().then(t => post({kind: 'thrown', status: r.status, body: t})))
  .catch(e => post({kind: 'thrown', error: String(e)}));
const opened = window.open('https://elsewhere.example/popup');
post({kind: 'open', result: opened === null});
</script>
<iframe src="quenlo-test://app/frame.html"></iframe>
<iframe src="quenlo-test://app/denied.html"></iframe>
</body></html>)html";

constexpr char kFrame[] = R"html(<!doctype html><script>
window.webkit.messageHandlers.probe.postMessage(JSON.stringify({kind: 'frame', early: window.__early || null}));
</script>)html";

constexpr char kUserScript[] =
    "window.__early = document.readyState + ':' + (document.body === null ? 'no-body' : 'body');";

class BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_display = new PrivateDisplay();
    ASSERT_TRUE(s_display->start()) << "Xvfb could not start";
    RuntimeOptions options;
    options.application_id = "com.quenlo.desktop.backendtest" + std::to_string(getpid());
    auto launch = start(options);
    ASSERT_TRUE(launch) << launch.error().message;
    ASSERT_FALSE(launch->forwarded);
    s_runtime = launch->runtime.release();
  }
  static void TearDownTestSuite() { delete s_display; }

  static inline PrivateDisplay* s_display = nullptr;
  static inline Runtime* s_runtime = nullptr;
};

TEST_F(BackendTest, PagesScriptsSchemesPoliciesAlertsAndPostedWorkOnTheRealEngine) {
  ASSERT_NE(s_runtime, nullptr);
  Runtime& runtime = *s_runtime;
  const auto main_thread = std::this_thread::get_id();

  std::mutex mutex;
  std::map<std::string, nlohmann::json> messages;  // by "kind"
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  SchemeRequest seen_request;
  std::string seen_body;
  bool seen_too_large = false;
  std::vector<std::string> served;  // paths asked of the page scheme
  std::vector<std::string> posted;  // "<thread>:<n>"
  std::vector<AlertResponse> alert_answers;
  bool hidden_until_shown = false;
  std::vector<AppEventKind> events;
  bool posted_off_main = false;

  auto finished = [&] {
    return messages.count("early") && messages.count("fetch") && messages.count("thrown") &&
           messages.count("open") && messages.count("frame") && posted.size() == 200 &&
           alert_answers.size() == 2;
  };

  WindowConfig config;
  config.label = "main";
  config.title = "Backend test";
  config.inner_size = {800, 600};
  config.min_inner_size = {400, 300};
  config.webview.url = "quenlo-test://app/index.html";
  config.webview.user_scripts = {kUserScript};
  config.webview.handlers.on_navigation = [&](std::string_view url, bool) {
    navigations.emplace_back(url);
    return url.find("denied") == std::string_view::npos;
  };
  config.webview.handlers.on_new_window = [&](std::string_view url, bool) {
    new_windows.emplace_back(url);
  };
  config.webview.uri_schemes.push_back(
      {"quenlo-test",
       [&](const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
         served.push_back(request.path);
         const bool frame = request.path == "/frame.html";
         responder->respond({200, {{"Content-Type", "text/html"}}, frame ? kFrame : kPage});
       }});
  config.webview.uri_schemes.push_back(
      {"ipc", [&](const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
         // A handler that fails: the page must still get an answer.
         if (request.path == "/throw") throw std::runtime_error("planted handler fault");
         seen_request = request;
         // The body is read on demand, and a limit below its length stops the reading.
         const auto short_read = request.read_body(3);
         seen_too_large = !short_read && short_read.error() == BodyError::TooLarge;
         const auto body = request.read_body(1024);
         seen_body = body ? *body : "<unreadable>";
         // Answered later from another thread, as slow commands are; a second answer is
         // ignored.
         std::thread([responder, answer = request.method + " " + seen_body] {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           responder->respond({201,
                               {{"Content-Type", "text/plain"},
                                {"X-Answer", answer},
                                {"Access-Control-Allow-Origin", "*"},
                                {"Access-Control-Expose-Headers", "X-Answer"}},
                               "pong"});
           responder->respond({500, {}, "second answer"});
         }).detach();
       }});
  config.webview.message_handlers.push_back({"probe",
                                             [&](std::string message) {
                                               auto value =
                                                   nlohmann::json::parse(message, nullptr, false);
                                               if (value.is_object() && value.contains("kind")) {
                                                 messages[value["kind"].get<std::string>()] = value;
                                               }
                                               if (finished()) runtime.request_exit(7);
                                             },
                                             ""});

  // Answers an alert from the keyboard, as a person would, once its window is mapped.
  auto answer_alert = [](const std::string& title, const std::string& key) {
    std::thread([title, key] {
      const std::string find = "xdotool search --sync --onlyvisible --name '^" + title + "$'";
      run_command("timeout 20 " + find + " windowfocus --sync key " + key + " >/dev/null 2>&1");
    }).detach();
  };

  std::thread watchdog;
  std::atomic<bool> done{false};
  const int code = runtime.run(
      [&] {
        auto window = runtime.create_window(config);
        ASSERT_TRUE(window) << window.error().message;
        // Two threads post 100 jobs each; each thread's jobs must run in order, on the
        // main thread.
        for (int t = 0; t < 2; ++t) {
          std::thread([&, t] {
            for (int n = 0; n < 100; ++n) {
              runtime.post([&, t, n] {
                if (std::this_thread::get_id() != main_thread) posted_off_main = true;
                posted.push_back(std::to_string(t) + ":" + std::to_string(n));
                if (finished()) runtime.request_exit(7);
              });
            }
          }).detach();
        }
        AlertRequest question{"Update ready", "Restart now?", AlertLevel::Info,
                              "Restart",      "Later",        std::nullopt};
        // The second question is built ahead, hidden; a third is built and dropped unseen.
        auto* preparer = dynamic_cast<AlertPreparer*>(&runtime);
        ASSERT_NE(preparer, nullptr);
        AlertRequest second = question;
        second.title = "Second question";
        std::shared_ptr<PreparedAlert> prepared = preparer->prepare_alert(second);
        ASSERT_NE(prepared, nullptr);
        AlertRequest third = question;
        third.title = "Dropped question";
        EXPECT_NE(preparer->prepare_alert(third), nullptr);
        runtime.show_alert(question, [&, prepared](AlertResponse response) {
          alert_answers.push_back(response);
          // Long after it was built, it is still not on screen until shown.
          hidden_until_shown = run_command(
                                   "xdotool search --onlyvisible --name '^Second question$' "
                                   ">/dev/null 2>&1") != 0;
          prepared->show([&](AlertResponse again) {
            alert_answers.push_back(again);
            if (finished()) runtime.request_exit(7);
          });
          answer_alert("Second question", "Escape");
        });
        answer_alert("Update ready", "Return");
        watchdog = std::thread([&] {
          for (int i = 0; i < 600 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!done) runtime.request_exit(99);
        });
      },
      [&](AppEvent& event) { events.push_back(event.kind); });
  done = true;
  watchdog.join();
  ASSERT_EQ(code, 7) << "the scenario did not finish in time";

  // Posted work: on the main thread, each poster's jobs in order.
  EXPECT_FALSE(posted_off_main);
  for (int t = 0; t < 2; ++t) {
    int last = -1;
    for (const auto& entry : posted) {
      if (entry[0] != '0' + t) continue;
      const int n = std::stoi(entry.substr(2));
      EXPECT_EQ(n, last + 1) << "thread " << t;
      last = n;
    }
    EXPECT_EQ(last, 99);
  }

  // The user script ran before the page's scripts, while the body did not exist yet, and
  // not in the embedded frame.
  EXPECT_EQ(messages["early"]["early"], "loading:no-body");
  EXPECT_EQ(messages["frame"]["early"], nullptr);

  // The scheme request as the page sent it, and the worker's first answer.
  EXPECT_EQ(seen_request.method, "POST");
  EXPECT_EQ(seen_request.path, "/echo%20me");
  EXPECT_EQ(seen_body, "ping");
  EXPECT_TRUE(seen_too_large);
  EXPECT_EQ(seen_request.webview_label, "main");
  bool has_probe_header = false;
  for (const auto& [name, value] : seen_request.headers) {
    if (name == "X-Probe" && value == "yes") has_probe_header = true;
  }
  EXPECT_TRUE(has_probe_header);
  EXPECT_EQ(messages["fetch"]["status"], 201) << messages["fetch"].dump();
  EXPECT_EQ(messages["fetch"]["body"], "pong");
  EXPECT_EQ(messages["fetch"]["header"], "POST ping");

  // The handler that threw: the page's call was answered with an error, not left pending.
  EXPECT_EQ(messages["thrown"]["status"], 500) << messages["thrown"].dump();

  // window.open reaches the new-window handler and opens nothing.
  EXPECT_EQ(messages["open"]["result"], true);
  EXPECT_EQ(new_windows, std::vector<std::string>{"https://elsewhere.example/popup"});
  // Both frames' navigations were put to the navigation handler.
  EXPECT_NE(std::find(navigations.begin(), navigations.end(), "quenlo-test://app/index.html"),
            navigations.end());
  EXPECT_NE(std::find(navigations.begin(), navigations.end(), "quenlo-test://app/frame.html"),
            navigations.end());
  // A navigation the handler refuses never loads, in a frame as in the main frame.
  EXPECT_NE(std::find(navigations.begin(), navigations.end(), "quenlo-test://app/denied.html"),
            navigations.end());
  EXPECT_EQ(std::find(served.begin(), served.end(), "/denied.html"), served.end());

  // Return answers the default button, Escape cancels.
  EXPECT_EQ(alert_answers,
            (std::vector<AlertResponse>{AlertResponse::Default, AlertResponse::Cancel}));
  // A prepared alert stays off screen until shown; one dropped unshown never appears.
  EXPECT_TRUE(hidden_until_shown);
  EXPECT_NE(run_command("xdotool search --name '^Dropped question$' >/dev/null 2>&1"), 0);

  // The loop's events: Ready first, Exit last.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), AppEventKind::Ready);
  EXPECT_EQ(events[events.size() - 2], AppEventKind::ExitRequested);
  EXPECT_EQ(events.back(), AppEventKind::Exit);
  // Everything above reached the runtime on the main thread, posted work included.
  EXPECT_EQ(static_cast<RuntimeImpl&>(runtime).thread_violations(), 0);
}

// guarded() stops an exception at the C boundary and returns the fallback; a debug build
// says what it caught on standard error, so that an absorbed fault is seen.
TEST(Guarded, StopsAndReportsWhatItCatches) {
  ::testing::internal::CaptureStderr();
  const int got = guarded(-1, []() -> int { throw std::runtime_error("planted fault"); });
  guarded([] { throw 42; });
  const int fine = guarded(-1, [] { return 5; });
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(fine, 5);
#ifndef NDEBUG
  EXPECT_NE(said.find("quenlo: a callback failed: planted fault\n"), std::string::npos) << said;
  EXPECT_NE(said.find("quenlo: a callback failed: an exception of an unknown type\n"),
            std::string::npos)
      << said;
#else
  EXPECT_EQ(said.find("planted fault"), std::string::npos) << said;
#endif
}

// A main-thread-only method called from another thread is counted (and stops a debug
// build at once); the any-thread entry points are not. A runtime that checked nothing
// would let a stray call from the update thread touch GTK unnoticed.
TEST_F(BackendTest, MainThreadOnlyCallsFromAnotherThreadAreCounted) {
#ifndef NDEBUG
  GTEST_SKIP() << "a debug build stops at the first such call";
#else
  ASSERT_NE(s_runtime, nullptr);
  auto& runtime = static_cast<RuntimeImpl&>(*s_runtime);
  const int before = runtime.thread_violations();
  std::thread([&] {
    (void)runtime.on_main_thread();
    (void)runtime.post([] {});
  }).join();
  EXPECT_EQ(runtime.thread_violations(), before);
  std::thread([&] { (void)runtime.window("main"); }).join();
  EXPECT_EQ(runtime.thread_violations(), before + 1);
  (void)runtime.window("main");
  EXPECT_EQ(runtime.thread_violations(), before + 1) << "the main thread may call it";
#endif
}

}  // namespace
}  // namespace quenlo::platform::gtk
