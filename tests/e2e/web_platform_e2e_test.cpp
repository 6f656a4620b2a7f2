// The web platform as service pages use it, in the real program: the page's own dialogs
// answer (confirm() true or false, prompt() the text or null, a question before leaving
// with unsaved changes), and what every web-app window offers besides. Each test drives
// the program as a person would (keys, clicks) and asserts what the page gets back.
#include <gtest/gtest.h>
#include <quenlo/build_config.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

// The longest wait between two tries of a page that failed, with room to spare.
constexpr Ms kLongWait = 70s;
// How long the service stays away in the outage test.
constexpr Ms kOutage = 10s;

class WebPlatformTest : public E2ETest {
 protected:
  // Launches the program on the start page and waits for its "loaded" report.
  nlohmann::json start() {
    auto window = launch_and_wait_loaded();
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    m_window = *window;
    EXPECT_TRUE(display().activate(m_window));
    return demo().report_json("loaded");
  }

  // Presses `keys` in the window and returns the next report under `key`; null if none.
  nlohmann::json press_and_read(const std::string& keys, const std::string& key) {
    const int seen = demo().peek(key) ? demo().peek(key)->count : 0;
    EXPECT_TRUE(display().activate(m_window));
    EXPECT_TRUE(display().key(keys)) << keys;
    return demo().report_json(key, kReportTimeout, seen);
  }

  // Runs the menu item's action as the menu does (the application's action on the
  // session bus).
  void menu(const std::string& action) {
    auto r = run_command({"gapplication", "action", "com.quenlo.desktop", action}, program_env());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0) << r->err;
  }

  // Moves the pointer to `x`, `y` in the page (from its top-left corner), then does
  // `then` (xdotool commands) there. The pointer may already be there: nothing waits for
  // it to move.
  void in_page(int x, int y, const std::vector<std::string>& then) {
    auto content = display().content_geometry(m_window);
    ASSERT_TRUE(content);
    std::vector<std::string> argv = {"xdotool", "mousemove", std::to_string(content->x + x),
                                     std::to_string(content->y + y)};
    argv.insert(argv.end(), then.begin(), then.end());
    auto r = display().x_command(argv);
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
  }

  std::string m_window;
};

class DialogTest : public WebPlatformTest {
 protected:
  DialogTest() {
    m_setup.demo.start_page = "test/web/dialogs.html";
    m_setup.display.accessibility = true;  // the dialog's question is read from it
  }

  // Presses `keys` in the page and waits for the dialog whose title matches `title`;
  // returns its window id, active.
  std::string open_dialog(const std::string& keys, const std::string& title) {
    EXPECT_TRUE(display().activate(m_window));
    EXPECT_TRUE(display().key(keys)) << keys;
    auto dialog = display().wait_for_window(title, kReportTimeout);
    EXPECT_TRUE(dialog) << "no dialog after " << keys;
    if (!dialog) return "";
    EXPECT_TRUE(display().activate(*dialog));
    return *dialog;
  }

  // Answers the open dialog with `keys`; true once it is gone.
  bool close_dialog(const std::string& keys, const std::string& title) {
    EXPECT_TRUE(display().key(keys)) << keys;
    auto gone = display().wait_until_gone(title, kReportTimeout);
    EXPECT_TRUE(gone) << "the dialog stayed after " << keys;
    return gone.has_value();
  }

  // Answers the open dialog with `keys` and returns the page's next report under `key`.
  nlohmann::json answer(const std::string& keys, const std::string& key, const std::string& title) {
    const int seen = demo().peek(key) ? demo().peek(key)->count : 0;
    if (!close_dialog(keys, title)) return nullptr;
    return demo().report_json(key, kReportTimeout, seen);
  }
};

// A page that asks confirm("Delete all messages?") before deleting keeps its messages when
// the user cancels and deletes them on OK: confirm() returns a real true or false, after
// the user answered in a dialog of the window. prompt() returns the typed text, or null
// on Cancel; alert() waits for OK. A page with unsaved changes asks before it is left:
// "Stay on Page" keeps it, "Leave Page" goes.
TEST_F(DialogTest, ThePagesDialogsAnswerWhatTheUserChose) {
  auto loaded = start();
  ASSERT_TRUE(loaded.is_object()) << "the page did not load";
  EXPECT_TRUE(loaded.value("native", false)) << "alert, confirm or prompt were replaced";
  const std::string says = " says$";

  // The question is the page's, in a dialog titled with the page's host.
  std::string dialog = open_dialog("d", says);
  ASSERT_FALSE(dialog.empty());
  const std::string text = read_window_text(dialog, "Delete all messages?");
  EXPECT_NE(text.find("Delete all messages?"), std::string::npos) << text;
  auto cancelled = answer("Escape", "confirm", says);
  ASSERT_TRUE(cancelled.is_object()) << "the page's confirm() did not return";
  EXPECT_EQ(cancelled.value("type", ""), "boolean") << cancelled.dump();
  EXPECT_EQ(cancelled.value("answer", true), false) << cancelled.dump();
  EXPECT_EQ(cancelled.value("left", 0), 3) << "Cancel deleted the messages";

  ASSERT_FALSE(open_dialog("d", says).empty());
  auto confirmed = answer("Return", "confirm", says);
  ASSERT_TRUE(confirmed.is_object()) << "the page's confirm() did not return";
  EXPECT_EQ(confirmed.value("answer", false), true) << confirmed.dump();
  EXPECT_EQ(confirmed.value("left", -1), 0) << "OK did not delete the messages";

  struct PromptCase {
    const char* name;
    const char* typed;  // replaces the suggested text; nullptr: nothing typed
    const char* keys;   // how the dialog is answered
    nlohmann::json expected;
  };
  const PromptCase prompts[] = {
      {"typed and OK", "Ada Lovelace", "Return", "Ada Lovelace"},
      {"suggestion kept", nullptr, "Return", "guest"},
      {"cancelled", "Someone", "Escape", nullptr},
  };
  for (const auto& c : prompts) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(open_dialog("p", says).empty());
    if (c.typed != nullptr) {
      ASSERT_TRUE(display().key("ctrl+a"));
      ASSERT_TRUE(display().type(c.typed));
    }
    auto got = answer(c.keys, "prompt", says);
    ASSERT_TRUE(got.is_object()) << "the page did not report its prompt";
    EXPECT_EQ(got["name"], c.expected) << got.dump();
  }

  ASSERT_FALSE(open_dialog("a", says).empty());
  auto alerted = answer("Return", "alert", says);
  ASSERT_TRUE(alerted.is_object()) << "the page's alert() did not return";
  EXPECT_EQ(alerted.value("returned", ""), "undefined");

  // An unsent draft: leaving asks first. (The engine asks only on a page the user has
  // clicked in, as browsers do.)
  auto content = display().content_geometry(m_window);
  ASSERT_TRUE(content);
  ASSERT_TRUE(display().click(content->x + 300, content->y + 350));
  ASSERT_TRUE(display().type("Dear"));
  ASSERT_TRUE(demo().report("edited"));
  const std::string leave = "^Leave page\\?$";
  ASSERT_FALSE(open_dialog("ctrl+l", leave).empty());
  ASSERT_TRUE(close_dialog("Escape", leave));
  auto stayed = press_and_read("ctrl+s", "still-here");
  ASSERT_TRUE(stayed.is_object()) << "the page is gone after Stay on Page";
  EXPECT_EQ(stayed.value("href", ""), demo().base_url() + "/")
      << "Stay on Page left the page: " << stayed.dump();
  EXPECT_EQ(stayed.value("draft", ""), "Dear") << "the draft was lost";
  ASSERT_FALSE(open_dialog("ctrl+l", leave).empty());
  auto landed = answer("Return", "landed", leave);
  ASSERT_TRUE(landed.is_object()) << "Leave Page did not leave";
  EXPECT_NE(landed.value("href", "").find("/test/landed.html"), std::string::npos)
      << "Leave Page stayed: " << landed.dump();
}

class HistoryTest : public WebPlatformTest {
 protected:
  HistoryTest() { m_setup.demo.start_page = "test/web/history.html"; }

  // The address of the page shown after `act`; "" when no page reported.
  std::string href_after(const std::function<void()>& act) {
    const int seen = demo().peek("nav") ? demo().peek("nav")->count : 0;
    act();
    auto nav = demo().report_json("nav", kReportTimeout, seen);
    return nav.is_object() ? nav.value("href", "") : "";
  }
  // The address of step `step` (> 1), of the page that keeps the history keys or not.
  std::string step(int step, bool keep = false) const {
    return m_start + "?step=" + std::to_string(step) + (keep ? "&keep=1" : "");
  }
  std::function<void()> keys(const std::string& keys) {
    return [this, keys] {
      EXPECT_TRUE(display().activate(m_window));
      EXPECT_TRUE(display().key(keys)) << keys;
    };
  }
  std::function<void()> button(int number) {
    return [this, number] { in_page(400, 400, {"click", std::to_string(number)}); };
  }
  std::function<void()> item(const std::string& action) {
    return [this, action] { menu(action); };
  }

  std::string m_start;  // the first page's address
};

// A page three steps deep goes back and forward with Alt-Left and Alt-Right, the
// keyboard's Back and Forward keys, the mouse's buttons 8 and 9 and the History menu. A
// page that uses Alt-Left and Alt-Right itself keeps them. The mouse's buttons are always
// the window's: the engine shows them to a page as a press of the main button, which no
// page could tell from a click.
TEST_F(HistoryTest, BackAndForwardWhenThePageLeavesThem) {
  auto loaded = start();
  ASSERT_TRUE(loaded.is_object()) << "the page did not load";
  m_start = loaded.value("href", "");
  ASSERT_FALSE(m_start.empty());
  ASSERT_EQ(href_after(keys("n")), step(2));
  ASSERT_EQ(href_after(keys("n")), step(3));

  struct Case {
    const char* name;
    std::function<void()> act;
    int step;  // where the window is after it
  };
  const Case cases[] = {
      {"Alt-Left", keys("alt+Left"), 2},      {"Alt-Right", keys("alt+Right"), 3},
      {"the Back key", keys("XF86Back"), 2},  {"the Forward key", keys("XF86Forward"), 3},
      {"mouse button 8", button(8), 2},       {"mouse button 9", button(9), 3},
      {"History > Back", item("go-back"), 2}, {"History > Forward", item("go-forward"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(href_after(c.act), step(c.step));
  }

  // Step 4 handles Alt-Left and Alt-Right itself: it goes on to the next step, and the
  // window does not go back (a back the window started after the page's own navigation
  // would win over it).
  ASSERT_EQ(href_after(keys("k")), step(4, true));
  EXPECT_EQ(href_after(keys("alt+Left")), step(5, true));
  EXPECT_EQ(href_after(keys("alt+Right")), step(6, true));
  // Its history is still there for the window's own back.
  EXPECT_EQ(href_after(item("go-back")), step(5, true));
}

class ZoomTest : public WebPlatformTest {
 protected:
  ZoomTest() { m_setup.demo.start_page = "test/web/zoom.html"; }

  // The page's width in CSS pixels after `act` changed it: the first width the page
  // reports within 2 pixels of `expected`, else the last one it reported (an act of
  // several steps, two turns of the wheel, is reported step by step); 0 when none came.
  int width_after(const std::function<void()>& act, int expected) {
    int seen = demo().peek("width") ? demo().peek("width")->count : 0;
    act();
    int width = 0;
    const auto deadline = std::chrono::steady_clock::now() + kReportTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto report = demo().report("width", kReportTimeout, seen);
      if (!report) break;
      seen = report->count;
      const nlohmann::json body = report->json();
      width = body.is_object() ? body.value("width", 0) : 0;
      if (std::abs(width - expected) <= 2) break;
    }
    return width;
  }
  std::function<void()> keys(const std::string& keys) {
    return [this, keys] {
      EXPECT_TRUE(display().activate(m_window));
      EXPECT_TRUE(display().key(keys)) << keys;
    };
  }
  // Control held with `clicks` turns of the wheel (4: away from the user, 5: towards).
  std::function<void()> wheel(int button, int clicks = 1) {
    return [this, button, clicks] {
      std::vector<std::string> then = {"keydown", "ctrl"};
      for (int i = 0; i < clicks; ++i) then.insert(then.end(), {"click", std::to_string(button)});
      then.insert(then.end(), {"keyup", "ctrl"});
      in_page(500, 400, then);
    };
  }
};

// Expected width at a zoom level: the window's CSS pixels shrink as the page grows.
int at(int width, double level) { return static_cast<int>(width / level + 0.5); }

// Control with +, = (the unshifted +), - and 0, Control with the wheel, and the View
// menu zoom the page in the browsers' steps; the level comes back after a restart. A page
// that uses the keys and the wheel itself keeps them.
TEST_F(ZoomTest, ZoomStepsAndIsKeptAcrossARestart) {
  auto loaded = start();
  ASSERT_TRUE(loaded.is_object()) << "the page did not load";
  const int full = loaded.value("width", 0);
  ASSERT_GT(full, 0);

  struct Case {
    const char* name;
    std::function<void()> act;
    double level;
  };
  const Case cases[] = {
      {"Control-+", keys("ctrl+plus"), 1.1},
      {"Control-=", keys("ctrl+equal"), 1.25},
      {"Control--", keys("ctrl+minus"), 1.1},
      {"Control-0", keys("ctrl+0"), 1.0},
      {"Control-wheel away", wheel(4), 1.1},
      {"Control-wheel towards", wheel(5, 2), 0.9},
      {"View > Actual Size", [this] { menu("actual-size"); }, 1.0},
      {"View > Zoom In", [this] { menu("zoom-in"); }, 1.1},
      {"View > Zoom Out", [this] { menu("zoom-out"); }, 1.0},
      {"View > Zoom In again", [this] { menu("zoom-in"); }, 1.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(width_after(c.act, at(full, c.level)), at(full, c.level), 2);
  }

  // The level the user left is the one the next start opens with.
  ASSERT_TRUE(display().key("ctrl+q"));
  ASSERT_TRUE(wait_until([&] { return display().find_windows("^Quenlo$").empty(); }, kExitTimeout));
  const int loads = demo().peek("loaded")->count;
  auto window = launch_and_wait_loaded();
  ASSERT_TRUE(window) << window.error();
  m_window = *window;
  auto again = demo().report_json("loaded", kReportTimeout, loads);
  ASSERT_TRUE(again.is_object());
  EXPECT_NEAR(again.value("width", 0), at(full, 1.1), 2) << "the zoom was not kept";

  // Now the page keeps the zoom keys and the wheel: the window's zoom stays where it was,
  // as the menu's next step shows (View > Zoom Out from 1.1 is 1.0; had the kept keys
  // zoomed in too, it would be 1.5).
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("k"));
  ASSERT_TRUE(demo().report("keeping"));
  for (const auto& kept : {keys("ctrl+plus"), keys("ctrl+equal"), wheel(4)}) {
    const int seen = demo().peek("kept") ? demo().peek("kept")->count : 0;
    kept();
    EXPECT_TRUE(demo().report("kept", kReportTimeout, seen)) << "the page did not get it";
  }
  EXPECT_NEAR(width_after([this] { menu("zoom-out"); }, at(full, 1.0)), at(full, 1.0), 2);
}

class FindTest : public WebPlatformTest {
 protected:
  FindTest() {
    m_setup.demo.start_page = "test/web/find.html";
    m_setup.display.accessibility = true;  // the bar's count is read from it
  }

  // Presses `keys` and returns the paragraph the page's selection moved to ("" if none).
  std::string selection_after(const std::string& keys) {
    const int seen = demo().peek("selection") ? demo().peek("selection")->count : 0;
    EXPECT_TRUE(display().key(keys)) << keys;
    auto selection = demo().report_json("selection", kReportTimeout, seen);
    return selection.is_object() ? selection.value("at", "") : "";
  }
};

// Control-F opens the find bar over the page; what is typed is found (the page's selection
// moves to it) and counted; Return and Shift-Return go to the next and the previous match;
// Escape closes the bar and the page has the keyboard again. A page with its own search on
// Control-F keeps the key.
TEST_F(FindTest, FindsCountsStepsAndGivesTheKeyboardBack) {
  ASSERT_TRUE(start().is_object()) << "the page did not load";
  ASSERT_TRUE(display().key("ctrl+f"));
  const int seen = demo().peek("selection") ? demo().peek("selection")->count : 0;
  ASSERT_TRUE(display().type("harbour"));
  auto first = demo().report_json("selection", kReportTimeout, seen);
  ASSERT_TRUE(first.is_object()) << "typing found nothing";
  EXPECT_EQ(first.value("at", ""), "p0");
  // The count is in the bar over the page.
  const std::string text = read_window_text(m_window, "3 matches");
  EXPECT_NE(text.find("3 matches"), std::string::npos) << text;

  EXPECT_EQ(selection_after("Return"), "p1");
  EXPECT_EQ(selection_after("Return"), "p2");
  EXPECT_EQ(selection_after("Return"), "p0") << "the search does not wrap around";
  EXPECT_EQ(selection_after("shift+Return"), "p2");

  // Escape: the bar goes and the keys are the page's again.
  ASSERT_TRUE(display().key("Escape"));
  auto key = press_and_read("x", "key");
  ASSERT_TRUE(key.is_object()) << "the page did not get the keyboard back";
  EXPECT_EQ(key.value("key", ""), "x");

  // The page's own search: the bar does not open (it would take the next key).
  ASSERT_EQ(press_and_read("k", "key").value("keep", false), true);
  const int kept = demo().peek("kept") ? demo().peek("kept")->count : 0;
  ASSERT_TRUE(display().key("ctrl+f"));
  EXPECT_TRUE(demo().report("kept", kReportTimeout, kept)) << "the page did not get Control-F";
  key = press_and_read("y", "key");
  ASSERT_TRUE(key.is_object()) << "the find bar took the keyboard from the page";
  EXPECT_EQ(key.value("key", ""), "y");
}

class PrintTest : public WebPlatformTest {
 protected:
  PrintTest() { m_setup.demo.start_page = "test/web/print.html"; }

  void SetUp() override {
    WebPlatformTest::SetUp();
    // Printing to a file writes into the user's documents folder.
    fs::create_directories(documents());
    fs::create_directories(home() / ".config");
    std::ofstream(home() / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  }

  fs::path documents() const { return home() / "Documents"; }

  // Prints to a file from the open print dialog and returns the text of the PDF written.
  std::string print_to_file() {
    auto dialog = display().wait_for_window("^Print$", kReportTimeout);
    EXPECT_TRUE(dialog) << "no print dialog";
    if (!dialog) return "";
    const fs::path pdf = documents() / "output.pdf";
    std::error_code ec;
    fs::remove(pdf, ec);
    EXPECT_TRUE(display().activate(*dialog));
    // The printer list has the keyboard: choose "Print to File" and print.
    EXPECT_TRUE(display().key("Down"));
    EXPECT_TRUE(display().key("Return"));
    EXPECT_TRUE(display().wait_until_gone("^Print$", kReportTimeout));
    std::string text;
    wait_until(
        [&] {
          auto r = run_command({"pdftotext", pdf.string(), "-"});
          if (!r || r->status != 0) return false;
          text = r->out;
          return text.find("Total due") != std::string::npos;
        },
        kReportTimeout, 200ms);
    return text;
  }
};

// Control-P and the page's window.print() open the desktop's print dialog for the page,
// and printing to a file writes the page as a PDF. A page with its own printing on
// Control-P keeps the key.
TEST_F(PrintTest, PrintsThePageToAFile) {
  ASSERT_TRUE(start().is_object()) << "the page did not load";
  ASSERT_TRUE(display().key("ctrl+p"));
  std::string text = print_to_file();
  EXPECT_NE(text.find("Invoice 2024-117"), std::string::npos) << text;
  EXPECT_NE(text.find("Quenlo printed this page for Ada Lovelace."), std::string::npos) << text;

  // window.print() returns once the dialog is done, as in a browser.
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("p"));
  text = print_to_file();
  EXPECT_NE(text.find("Total due: 42 euros."), std::string::npos) << text;
  EXPECT_TRUE(demo().report("printed"));

  // The page's own printing: no dialog (it would take the next key).
  ASSERT_EQ(press_and_read("k", "key").value("keep", false), true);
  const int kept = demo().peek("kept") ? demo().peek("kept")->count : 0;
  ASSERT_TRUE(display().key("ctrl+p"));
  EXPECT_TRUE(demo().report("kept", kReportTimeout, kept)) << "the page did not get Control-P";
  auto key = press_and_read("y", "key");
  ASSERT_TRUE(key.is_object()) << "a print dialog took the keyboard from the page";
  EXPECT_EQ(key.value("key", ""), "y");
  EXPECT_TRUE(display().find_windows("^Print$").empty());
}

class OutageTest : public WebPlatformTest {
 protected:
  OutageTest() {
    m_setup.start_demo = false;
    m_setup.demo.start_page = "test/web/history.html";
  }

  // Starts the demo service on the build's port (where the program looks for it).
  std::unique_ptr<DemoService> start_service(const std::string& log) {
    auto service = DemoService::start(m_setup.demo, artifacts_dir() / log);
    EXPECT_TRUE(service) << (service ? "" : service.error());
    return service ? std::move(*service) : nullptr;
  }

  // The program's outage page, read off the screen; true once it says `words`.
  bool shows(const std::string& words) {
    const std::string text = ocr_window_text(m_window, words);
    EXPECT_NE(squeezed(text).find(squeezed(words)), std::string::npos) << text;
    return squeezed(text).find(squeezed(words)) != std::string::npos;
  }
};

// No service at start: Quenlo's own page says so in plain words, with a Retry button, and
// the service's page loads by itself once the service answers. When the service goes
// away while the user is on it, the page the user went to is the one that comes back, and
// the window's history is kept.
TEST_F(OutageTest, TheServicePageComesBackByItself) {
  ASSERT_NE(launch(), nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error();
  m_window = *window;
  ASSERT_TRUE(shows("reach the service"));
  // The outage lasts ten seconds: several tries, each further apart, fail meanwhile.
  std::this_thread::sleep_for(kOutage);

  // The service comes up; the tries that grow apart (a minute at most) find it.
  auto service = start_service("demo-1.log");
  ASSERT_TRUE(service);
  auto nav = service->report_json("nav", 2 * kLongWait);
  ASSERT_TRUE(nav.is_object()) << "the service's page did not come by itself";
  EXPECT_EQ(nav.value("step", 0), 1);
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("n"));
  nav = service->report_json("nav", kReportTimeout, 1);
  ASSERT_TRUE(nav.is_object());
  ASSERT_EQ(nav.value("step", 0), 2);

  // The service goes away; the user goes on to step 3.
  service.reset();
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("n"));
  ASSERT_TRUE(shows("reach the service"));
  service = start_service("demo-2.log");
  ASSERT_TRUE(service);
  nav = service->report_json("nav", 2 * kLongWait);
  ASSERT_TRUE(nav.is_object()) << "the page did not come back by itself";
  EXPECT_EQ(nav.value("step", 0), 3) << "another page than the user's came back";
  // The history is the user's: back is step 2.
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("alt+Left"));
  nav = service->report_json("nav", kReportTimeout, 1);
  ASSERT_TRUE(nav.is_object());
  EXPECT_EQ(nav.value("step", 0), 2);
}

// A proxy before the service answers 502, 503 or 504 for its page: the program's own page
// says the service is not available (never the proxy's text), and the service's page loads
// by itself once the proxy lets it through.
TEST_F(OutageTest, AProxysErrorIsAnOutageToo) {
  struct Case {
    const char* status;
  };
  // 504 takes the same way as these two.
  const Case cases[] = {{"502"}, {"503"}};
  DemoOptions options = m_setup.demo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    options.extra_args = {"--fault", std::string("page-status=") + c.status};
    auto service =
        DemoService::start(options, artifacts_dir() / (std::string("demo-") + c.status + ".log"));
    ASSERT_TRUE(service) << service.error();
    ASSERT_NE(launch(), nullptr);
    auto window = display().wait_for_window();
    ASSERT_TRUE(window) << window.error();
    m_window = *window;
    ASSERT_TRUE(shows("The service is not available right now"));
    EXPECT_TRUE(shows(std::string("an error ") + c.status));
    EXPECT_EQ((*service)->peek("nav"), std::nullopt) << "the proxy's page was shown";

    ASSERT_TRUE((*service)->control("DELETE", "/faults"));
    auto nav = (*service)->report_json("nav", 2 * kLongWait);
    ASSERT_TRUE(nav.is_object()) << "the service's page did not come by itself";
    EXPECT_EQ(nav.value("step", 0), 1);
    ASSERT_TRUE(display().key("ctrl+q"));
    ASSERT_TRUE(
        wait_until([&] { return display().find_windows("^Quenlo$").empty(); }, kExitTimeout));
  }
}

// A service whose certificate the program does not trust: the page says the connection is
// not trusted, is never tried again by itself (not even once the real service is back), and
// offers no way past the check; Retry asks again, checked again.
TEST_F(OutageTest, AnUntrustedConnectionIsNeverTriedAgainSilently) {
  // Another certificate for the service's host, one the program has never seen.
  const fs::path cert = artifacts_dir() / "untrusted.pem";
  const fs::path key = artifacts_dir() / "untrusted.key";
  auto made =
      run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                   "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                   "-keyout", key.string(), "-out", cert.string()},
                  {}, 60s);
  ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error());
  SpawnOptions spawn;
  spawn.argv = {(binary_dir() / "bin" / "quenlo-demo").string(),
                "--port",
                build::kServicePort,
                "--cert",
                cert.string(),
                "--key",
                key.string(),
                "--start",
                m_setup.demo.start_page,
                "--quiet"};
  spawn.stderr_path = artifacts_dir() / "untrusted.err";
  auto impostor = Process::spawn(spawn);
  ASSERT_TRUE(impostor) << impostor.error();
  ASSERT_TRUE(wait_until(
      [&] {
        // The impostor answers (its certificate is what the test checks, so not here).
        auto r = run_command({"curl", "-sk", "--noproxy", "*", "-o", "/dev/null",
                              "https://localhost:" + std::string(build::kServicePort) + "/"});
        return r && r->status == 0;
      },
      20s, 100ms))
      << impostor->stderr_text();

  ASSERT_NE(launch(), nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error();
  m_window = *window;
  ASSERT_TRUE(shows("The connection is not trusted"));

  // The real service takes the port. A try made by itself would now load the page.
  impostor->terminate();
  auto service = start_service("demo.log");
  ASSERT_TRUE(service);
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(service->count_requests("GET", "/"), 0) << "the page was tried again by itself";
  EXPECT_TRUE(shows("The connection is not trusted"));

  // Retry (the page's button has the keyboard) asks again, and the service answers.
  ASSERT_TRUE(display().activate(m_window));
  ASSERT_TRUE(display().key("Return"));
  auto nav = service->report_json("nav");
  ASSERT_TRUE(nav.is_object()) << "Retry did not load the page";
  EXPECT_EQ(nav.value("step", 0), 1);
}

}  // namespace
}  // namespace quenlo::e2e

namespace quenlo::e2e {
namespace {

// The location permission reads as what the program decides: the service's page reads
// "prompt", and its request is then asked about ("Allow Quenlo to use your location?");
// Deny denies it, and the page reads "denied" from then on (test/web/geolocation.html).
class GeolocationTest : public E2ETest {
 protected:
  GeolocationTest() { m_setup.demo.start_page = "test/web/geolocation.html"; }
};

TEST_F(GeolocationTest, TheQueryReadsWhatTheRequestGets) {
  ASSERT_NE(launch(), nullptr);
  ASSERT_TRUE(display().wait_for_window());
  const std::string asked = "^Allow Quenlo to use your location\\?$";
  auto question = display().wait_for_window(asked, kReportTimeout);
  ASSERT_TRUE(question) << "the request was not asked about";
  ASSERT_TRUE(display().activate(*question));
  ASSERT_TRUE(display().key("Return"));  // the default button: Deny
  ASSERT_TRUE(display().wait_until_gone(asked, kReportTimeout));
  const nlohmann::json got = demo().report_json("loaded");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got.value("before", ""), "prompt") << got.dump();
  EXPECT_EQ(got.value("answer", ""), "denied") << got.dump();
  EXPECT_EQ(got.value("after", ""), "denied") << got.dump();
}

}  // namespace
}  // namespace quenlo::e2e
