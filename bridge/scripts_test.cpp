// The page-side scripts and the fallback answers, run in a real JavaScript engine (node)
// against small fakes of the page's world. The real web view runs them end to end in
// tests/e2e; these tests pin the logic case by case.
#include "bridge/scripts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bridge/protocol.h"

namespace quenlo::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Twenty letters and digits: bridge_script() accepts them, and the shell passes them through
// unquoted when the key becomes an argument of node.
constexpr char kKey[] = "0123456789abcdefghij";

// The result of one node process. A status of -1 means the shell did not exit normally; `output`
// mixes standard output and standard error, as node() sends both to one file.
struct NodeRun {
  int status = -1;
  std::string output;
};

// Gives each test its own temporary directory, which holds the scripts, the input and the captured
// output of its node runs.
class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(QUENLO_NODE))
        << "node is needed to run the page scripts: " << QUENLO_NODE;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/quenlo-bridge-scripts-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    m_dir = dir_template;
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed; `m_dir` is then still empty and there
    // is nothing to remove.
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  // Writes in binary so that the bytes reach node unchanged. The temporary stream closes at the
  // end of its statement, so the file is complete before the path is returned. A second write
  // under the same name replaces the first.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = m_dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs node with `args` (paths and words without shell characters) and `input` on stdin.
  NodeRun node(const std::string& args, const std::string& input = "") {
    // Standard input comes from a file even when `input` is empty, so a program that reads it
    // meets the end at once and does not wait on a terminal.
    const fs::path in = write("stdin.txt", input);
    const fs::path out = m_dir / "stdout.txt";
    const std::string command = std::string(QUENLO_NODE) + " " + args + " < " + in.string() +
                                " > " + out.string() + " 2>&1";
    NodeRun run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code: on Linux an exit code of 1 arrives as
    // 256, and WEXITSTATUS turns it back into 1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream stream(out, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    run.output = text.str();
    return run;
  }

  static std::string driver(const char* name) {
    return std::string(QUENLO_SOURCE_DIR) + "/bridge/testdata/" + name;
  }

  fs::path m_dir;
};

// The script the fallback handler evaluates must hand the page exactly the value the
// command answered, in both the literal and the JSON.parse form.
TEST_F(ScriptsTest, FallbackAnswersArriveIntact) {
  json big = json::object();
  for (int i = 0; i < 400; ++i) {
    big["key " + std::to_string(i)] =
        "it's a \"quote\", a \\ backslash, \n a line, \u2028 \u2029, "
        "\U0001F600, </script> and '); alert(1); ('";
  }
  json big_array = json::array();
  for (int i = 0; i < 3000; ++i) big_array.push_back(i);
  const std::string big_string(20000, '\'');

  struct Case {
    const char* name;
    Response response;
    uint32_t id;      // the callback id the page must see run
    json data;        // the value it must receive
    bool json_parse;  // embedded through JSON.parse
  };
  const Case cases[] = {
      {"null", Response::json(nullptr), 1, nullptr, false},
      {"small object", Response::json({{"a", "it's"}}), 1, {{"a", "it's"}}, false},
      {"large object", Response::json(big), 1, big, true},
      {"large array", Response::json(big_array), 1, big_array, true},
      {"large string", Response::json(big_string), 1, big_string, false},
      {"large error", Response::json_error(big), 4294967295u, big, true},
      {"error text", Response::error("Command plugin:a|b not allowed by ACL"), 4294967295u,
       "Command plugin:a|b not allowed by ACL", false},
      {"raw bytes", Response::raw(std::string("\x00\x7F\xFF", 3)), 1, json::array({0, 127, 255}),
       false},
      {"large raw bytes", Response::raw(std::string(6000, '\x05')), 1,
       json(std::vector<int>(6000, 5)), true},
      {"not JSON", Response{Response::Kind::Json, "alert(1)"}, 4294967295u,
       "the command's answer is not valid JSON", false},
  };
  // One node run for all cases: each script runs in turn and its result is one line.
  std::string program =
      "'use strict';\nlet got = null;\nglobalThis.window = globalThis;\n"
      "window['quenlo:bridge'] = { runCallback(id, data) { got = { id, data }; } };\n";
  for (const auto& c : cases) {
    const std::string script = callback_script(1, 4294967295u, c.response);
    EXPECT_EQ(script.find("JSON.parse('") != std::string::npos, c.json_parse) << c.name;
    program += "got = null;\n" + script + ";\nprocess.stdout.write(JSON.stringify(got) + '\\n');\n";
  }
  const NodeRun run = node(write("answers.js", program).string());
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const json got = json::parse(line);
    EXPECT_EQ(got["id"], c.id);
    EXPECT_EQ(got["data"], c.data);
  }
}

// The lone byte 0xFF is not valid UTF-8. It must arrive as the replacement character U+FFFD, bytes
// EF BF BD, while both kinds of quotes around it stay intact.
TEST_F(ScriptsTest, ConsoleErrorCarriesTheText) {
  const std::string text = "parse error: unexpected '\xFF' \"here\"";
  const fs::path program =
      write("error.js", "console.error = (m) => process.stdout.write(String(m));\n" +
                            console_error_script(text) + ";\n");
  const NodeRun run = node(program.string());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "parse error: unexpected '\xEF\xBF\xBD' \"here\"");
}

// The bridge script's transports, encodings and globals, one scenario per run.
TEST_F(ScriptsTest, BridgeScriptScenarios) {
  // The files are written once, but each scenario starts a new node process, so no globals or
  // pending calls carry over from one to the next.
  const fs::path script = write("bridge.js", bridge_script(kKey, "main", "main"));
  const fs::path forwarder = write("forwarder.js", forwarder_script());
  for (const char* scenario :
       {"scheme", "ids", "encoding", "fallback", "globals", "dropped", "limits", "noforwarder"}) {
    SCOPED_TRACE(scenario);
    const NodeRun run = node(driver("bridge_script_driver.js") + " " + script.string() + " " +
                             forwarder.string() + " " + kKey + " " + scenario);
    EXPECT_EQ(run.status, 0) << run.output;
    // The exact text matters as well as the status: a driver that exits with 0 without reporting
    // fails here, and so does any stray warning, since standard error is in the output too.
    EXPECT_EQ(run.output, "passed\n");
  }
}

// A forwarder for a state the page sets passes on the last message of each task only: a
// page script that sets its count 20,000 times in a loop (or raises the event itself)
// sends one message, and the next task's change is sent in its turn. The plain forwarder
// passes every message on, in order.
TEST_F(ScriptsTest, ALatestOnlyForwarderSendsTheLastMessageOfEachTask) {
  struct Case {
    const char* name;
    Delivery delivery;
    const char* expected;  // what reached the handler, as JSON
  };
  const Case cases[] = {
      {"latest per task", Delivery::kLatestPerTask,
       R"({"sync":0,"first":["set:20000"],"second":["clear"]})"},
      {"each", Delivery::kEach, R"({"sync":20000,"first":20000,"second":["flag","clear"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path forwarder = write("forwarder.js", forwarder_script("h", "ev", c.delivery));
    const std::string program = R"JS('use strict';
globalThis.window = globalThis;
let posted = [];
window.webkit = { messageHandlers: { h: { postMessage: (m) => posted.push(m) } } };
globalThis.document = new EventTarget();
(0, eval)(require('fs').readFileSync(process.argv[2], 'utf8'));
const send = (m) => document.dispatchEvent(new CustomEvent('ev', { detail: m, cancelable: true }));
for (let i = 1; i <= 20000; i++) send('set:' + i);
const result = { sync: posted.length };
setTimeout(() => {
  result.first = posted.length > 2 ? posted.length : posted;
  posted = [];
  send('flag');
  send('clear');
  setTimeout(() => {
    result.second = posted;
    process.stdout.write(JSON.stringify(result));
  }, 0);
}, 0);
)JS";
    const NodeRun run = node(write("latest.js", program).string() + " " + forwarder.string());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(json::parse(run.output, nullptr, false), json::parse(c.expected)) << run.output;
  }
}

TEST(Scripts, NamesAreFilledIn) {
  const std::string script = bridge_script(kKey, "main", "main");
  EXPECT_EQ(script.find("%%"), std::string::npos);
  EXPECT_NE(script.find("'quenlo:bridge'"), std::string::npos);
  EXPECT_NE(script.find(std::string("'") + kKey + "'"), std::string::npos);
  EXPECT_NE(script.find("const MAX_MESSAGE_BYTES = 1048576;"), std::string::npos);
  const std::string drag = drag_script();
  EXPECT_EQ(drag.find("%%"), std::string::npos);
  EXPECT_EQ(forwarder_script().find("%%"), std::string::npos);
  EXPECT_NE(drag.find("'data-quenlo-drag-region'"), std::string::npos);
  // A value that would break out of its string literal is refused.
  EXPECT_EQ(bridge_script("a'b", "main", "main"), "");
  EXPECT_EQ(bridge_script(kKey, "ma\\in", "main"), "");
}

// The drag handler's walk of the event path. Paths are innermost first; upper-case tags
// are HTML elements, lower-case ones SVG nodes, which the walk skips.
TEST_F(ScriptsTest, DragRegionRules) {
  // Each path element is a pair of tag and attributes, which the driver turns into the page's
  // elements.
  struct Case {
    const char* name;
    std::vector<json> path;
    bool drags;
  };
  // The two kinds of mark: "deep" also covers what lies inside the element, while the empty value
  // covers only a press on the element itself.
  const json deep = {"DIV", {{"data-quenlo-drag-region", "deep"}}};
  const json flat = {"DIV", {{"data-quenlo-drag-region", ""}}};
  const json plain = {"DIV", json::object()};
  // Builds the pair [tag, attributes]. An argument of `{}` becomes JSON null here, not an empty
  // object as in `plain`.
  const auto with = [](const char* tag, json attributes) {
    return json{tag, std::move(attributes)};
  };
  // The nearest element that decides wins. A BUTTON inside `deep` ends the walk before the region
  // is reached, but a BUTTON with its own mark drags, so the mark is looked at before the tag. The
  // value "false" stops the walk, whereas "maybe" decides nothing and lets it go on to `deep`. A
  // mark on an svg is skipped, so the BUTTON around it decides.
  const Case cases[] = {
      {"marked target", {flat, plain}, true},
      {"marked \"true\"", {with("SPAN", {{"data-quenlo-drag-region", "true"}})}, true},
      {"child of a flat mark", {with("SPAN", {}), flat}, false},
      {"text in a deep region", {with("SPAN", {}), deep}, true},
      {"button in a deep region", {with("BUTTON", {}), deep}, false},
      {"span in a link in a deep region", {with("SPAN", {}), with("A", {}), deep}, false},
      {"marked button itself", {with("BUTTON", {{"data-quenlo-drag-region", ""}}), plain}, true},
      {"svg icon in a button",
       {with("svg", {{"data-quenlo-drag-region", ""}}), with("BUTTON", {}), plain},
       false},
      {"svg icon in a deep region", {with("path", {}), with("svg", {}), deep}, true},
      {"opted out", {with("SPAN", {{"data-quenlo-drag-region", "false"}}), deep}, false},
      {"unknown value walks on",
       {with("SPAN", {{"data-quenlo-drag-region", "maybe"}}), deep},
       true},
      {"unmarked page", {plain, with("BODY", {}), with("HTML", {})}, false},
      {"contenteditable", {with("DIV", {{"contenteditable", ""}}), deep}, false},
      {"contenteditable false", {with("DIV", {{"contenteditable", "false"}}), deep}, true},
      {"tabindex 0", {with("DIV", {{"tabindex", "0"}}), deep}, false},
      {"tabindex -1", {with("DIV", {{"tabindex", "-1"}}), deep}, true},
      {"role switch", {with("DIV", {{"role", "switch"}}), deep}, false},
      {"role heading", {with("DIV", {{"role", "heading"}}), deep}, true},
      {"label", {with("LABEL", {}), deep}, false},
      {"summary", {with("SUMMARY", {}), deep}, false},
  };
  std::string input;
  for (const auto& c : cases) {
    // Every case sends the same first press of the left button, so only the path can change the
    // result. dump() without an indent writes no line breaks, which gives one event per line.
    input += json{{"type", "mousedown"},
                  {"event", {{"button", 0}, {"detail", 1}}},
                  {"path", json(c.path)}}
                 .dump() +
             "\n";
  }
  const fs::path script = write("drag.js", drag_script());
  const NodeRun run = node(driver("drag_script_driver.js") + " " + script.string(), input);
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const json result = json::parse(line);
    // Compares the whole list, so a drag that is started twice fails as well as one that is
    // missing.
    EXPECT_EQ(result["invoked"],
              c.drags ? json::array({"plugin:window|start_dragging"}) : json::array());
    // A press that drags takes the event for itself: no text selection, no page handler.
    EXPECT_EQ(result["cancelled"], c.drags);
    EXPECT_EQ(result["stopped"], c.drags);
  }
}

// Which presses and releases start a drag or toggle the zoom.
TEST_F(ScriptsTest, DragClicks) {
  // The explicit json::array keeps this a path with one element. Plain nested braces around a
  // string and a value would be read as an object with the key "DIV".
  const json region = json::array({json{"DIV", {{"data-quenlo-drag-region", "deep"}}}});
  const json button = json::array({json{"BUTTON", json::object()}});
  const auto step = [](const char* type, int button_index, int detail, int x, int y,
                       const json& path) {
    return json{
        {"type", type},
        {"event", {{"button", button_index}, {"detail", detail}, {"clientX", x}, {"clientY", y}}},
        {"path", path}};
  };
  struct Case {
    const char* name;
    json step;
    json invoked;
  };
  // One continuous sequence, so the order matters. The second press at (5, 5) is followed by a
  // release at (6, 5), one pixel away, which does nothing. The next press at (8, 9) is released
  // first on a button, which does nothing either, and then in the region at the same point, which
  // toggles: the release on the button must not forget the press.
  const Case cases[] = {
      {"right button", step("mousedown", 2, 1, 5, 5, region), json::array()},
      {"triple click", step("mousedown", 0, 3, 5, 5, region), json::array()},
      {"press", step("mousedown", 0, 1, 5, 5, region),
       json::array({"plugin:window|start_dragging"})},
      {"release of a single click", step("mouseup", 0, 1, 5, 5, region), json::array()},
      {"second press records", step("mousedown", 0, 2, 5, 5, region), json::array()},
      {"release elsewhere", step("mouseup", 0, 2, 6, 5, region), json::array()},
      {"second press again", step("mousedown", 0, 2, 8, 9, region), json::array()},
      {"release on a button", step("mouseup", 0, 2, 8, 9, button), json::array()},
      {"release in place", step("mouseup", 0, 2, 8, 9, region),
       json::array({"plugin:window|internal_toggle_maximize"})},
  };
  std::string input;
  // All steps go to one driver process in table order, because a release is judged by the press
  // before it.
  for (const auto& c : cases) input += c.step.dump() + "\n";
  const fs::path script = write("drag.js", drag_script());
  const NodeRun run = node(driver("drag_script_driver.js") + " " + script.string(), input);
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(json::parse(line)["invoked"], c.invoked);
  }
}

}  // namespace
}  // namespace quenlo::bridge
