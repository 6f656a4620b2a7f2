/*
 * Drives a Bridge through a fake web view: scheme requests and posted messages go in, and the
 * tests check the HTTP answer or the script evaluated in the page, then what reached the window
 * and the test module. Table tests build a new BridgeFixture for each case, so recorded calls,
 * actions and scripts belong to that case alone. A fallback answer is posted to the main loop, so
 * those tests drain the runtime before they look at the page's scripts, while a scheme answer made
 * during the call can be read at once. The last tests cover what attach() installs and which
 * configurations create() refuses.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bridge/names.h"
#include "bridge/protocol.h"
#include "bridge/test_fixture.h"

namespace quenlo::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeFixture;
using testing::header;
using testing::kKey;

// One scheme request in, one HTTP answer out. Every answer of the handler, failures
// included, must carry the CORS headers, or the page's fetch cannot read it.
TEST(SchemeHandler, AnswersEveryRequestAsSpecified) {
  // Two families of answer meet in this table. A request that fails as a request gets a 405 or 500
  // in plain text without a Quenlo-Result header. A call that was understood but refused or not
  // found gets status 200 with result "error" and the message as a JSON string.
  struct Case {
    const char* name;
    const char* method;
    // Percent-encoded command key after the slash: %3A is the colon and %7C the bar, so
    // "/plugin%3Awindow%7Cstart_dragging" names plugin:window|start_dragging. Cases that fail on a
    // header use "/x", since the headers are parsed before the command is judged and the name
    // plays no part.
    const char* path;
    // Header edits applied to a complete, valid request: {name, value}; a value of
    // nullptr removes the header.
    std::vector<std::pair<std::string, const char*>> edits;
    std::string body;
    int status;
    std::string content_type;
    // The text "<absent>" is what the header() helper gives for a header the answer lacks, which
    // keeps a missing header distinct from an empty one.
    std::string result;  // the Quenlo-Result header
    std::string response_body;
  };
  const std::string plain = "text/plain";
  const std::string json = "application/json";
  // Callback and error ids must fit 32 unsigned bits: 4294967296 is 2^32, one past the largest id,
  // and has to be refused rather than wrap to 0. A sign or a leading space makes the value
  // non-numeric as well.
  const std::vector<Case> cases = {
      {"allowed call",
       "POST",
       "/plugin%3Awindow%7Cstart_dragging",
       {},
       "{}",
       200,
       json,
       "ok",
       "null"},
      {"refused call",
       "POST",
       "/plugin%3Awindow-state%7Cfilename",
       {},
       "{}",
       200,
       json,
       "error",
       "\"Command plugin:window-state|filename not allowed by ACL\""},
      {"refusal of an unregistered module",
       "POST",
       "/plugin%3Adialog%7Cmessage",
       {},
       "{}",
       200,
       json,
       "error",
       "\"Command plugin:dialog|message not allowed by ACL\""},
      {"key without a bar",
       "POST",
       "/plugin%3Awindow",
       {},
       "{}",
       200,
       json,
       "error",
       "\"Command plugin:window not allowed by ACL\""},
      {"granted key of no command",
       "POST",
       "/plugin%3Atest%7Cabsent",
       {},
       "{}",
       200,
       json,
       "error",
       "\"Command absent not found\""},
      {"own command", "POST", "/ping", {}, "{}", 200, json, "error", "\"Command ping not found\""},
      {"GET",
       "GET",
       "/plugin%3Awindow%7Cstart_dragging",
       {},
       "",
       405,
       plain,
       "<absent>",
       "only POST and OPTIONS are allowed"},
      {"PUT", "PUT", "/x", {}, "", 405, plain, "<absent>", "only POST and OPTIONS are allowed"},
      {"missing invoke key",
       "POST",
       "/x",
       {{"Quenlo-Invoke-Key", nullptr}},
       "{}",
       500,
       plain,
       "<absent>",
       "missing Quenlo-Invoke-Key header"},
      {"unreadable invoke key",
       "POST",
       "/x",
       {{"Quenlo-Invoke-Key", "k\xC3\xA9y"}},
       "{}",
       500,
       plain,
       "<absent>",
       "Quenlo-Invoke-Key header value must be a string"},
      {"missing Origin",
       "POST",
       "/x",
       {{"Origin", nullptr}},
       "{}",
       500,
       plain,
       "<absent>",
       "missing Origin header"},
      {"unreadable Origin",
       "POST",
       "/x",
       {{"Origin", "https://\xFF"}},
       "{}",
       500,
       plain,
       "<absent>",
       "Origin header value must be a string"},
      {"opaque Origin",
       "POST",
       "/x",
       {{"Origin", "null"}},
       "{}",
       500,
       plain,
       "<absent>",
       "Origin header is not a valid URL"},
      {"missing callback",
       "POST",
       "/x",
       {{"Quenlo-Callback", nullptr}},
       "{}",
       500,
       plain,
       "<absent>",
       "missing Quenlo-Callback header"},
      {"unreadable callback",
       "POST",
       "/x",
       {{"Quenlo-Callback", "1\x01"}},
       "{}",
       500,
       plain,
       "<absent>",
       "Quenlo-Callback header value must be a string"},
      {"callback not a number",
       "POST",
       "/x",
       {{"Quenlo-Callback", "abc"}},
       "{}",
       500,
       plain,
       "<absent>",
       "Quenlo-Callback header value must be a numeric string"},
      {"callback above 32 bits",
       "POST",
       "/x",
       {{"Quenlo-Callback", "4294967296"}},
       "{}",
       500,
       plain,
       "<absent>",
       "Quenlo-Callback header value must be a numeric string"},
      {"negative callback",
       "POST",
       "/x",
       {{"Quenlo-Callback", "-1"}},
       "{}",
       500,
       plain,
       "<absent>",
       "Quenlo-Callback header value must be a numeric string"},
      {"missing error id",
       "POST",
       "/x",
       {{"Quenlo-Error", nullptr}},
       "{}",
       500,
       plain,
       "<absent>",
       "missing Quenlo-Error header"},
      {"error id not a number",
       "POST",
       "/x",
       {{"Quenlo-Error", " 7"}},
       "{}",
       500,
       plain,
       "<absent>",
       "Quenlo-Error header value must be a numeric string"},
      {"unknown content type",
       "POST",
       "/x",
       {{"Content-Type", "text/xml"}},
       "<a/>",
       500,
       plain,
       "<absent>",
       "content type text/xml is not implemented"},
      {"unparsable content type",
       "POST",
       "/x",
       {{"Content-Type", "json"}},
       "{}",
       500,
       plain,
       "<absent>",
       "unknown content type"},
      // Without a readable content type the body is taken as bytes.
      {"unreadable content type",
       "POST",
       "/plugin%3Atest%7Canswer",
       {{"Content-Type", "\xFF"}},
       "\x01",
       200,
       json,
       "ok",
       "null"},
      {"no content type",
       "POST",
       "/plugin%3Atest%7Canswer",
       {{"Content-Type", nullptr}},
       "raw",
       200,
       json,
       "ok",
       "null"},
      {"content type with parameters",
       "POST",
       "/plugin%3Atest%7Canswer",
       {{"Content-Type", "application/json; charset=utf-8"}},
       "{}",
       200,
       json,
       "ok",
       "null"},
      // Header names are matched without regard to case.
      {"lower-case header names",
       "POST",
       "/plugin%3Atest%7Canswer",
       {{"Content-Type", nullptr},
        {"content-type", "application/json"},
        {"Origin", nullptr},
        {"origin", testing::kOrigin}},
       "{}",
       200,
       json,
       "ok",
       "null"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture fixture;
    auto request = fixture.post(c.path, c.body);
    request.method = c.method;
    for (const auto& [name, value] : c.edits) {
      // The old header is erased before the new value is appended, so the request does not carry
      // the valid value beside the edited one. The match here is exact on case, which is why the
      // lower-case test needs two edits: one removes "Content-Type", the next adds "content-type".
      std::erase_if(request.headers, [&](const auto& h) { return h.first == name; });
      if (value) request.headers.emplace_back(name, value);
    }
    auto responder = fixture.webview().send_scheme_request("ipc", request);
    ASSERT_TRUE(responder);
    ASSERT_TRUE(responder->wait(1s));
    const auto response = *responder->response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Content-Type"), c.content_type);
    EXPECT_EQ(header(response, "Quenlo-Result"), c.result);
    EXPECT_EQ(response.body, c.response_body);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), "Quenlo-Result");
    // Exactly one answer is required: none would leave the page's fetch hanging, and a second
    // would answer a request that is already finished.
    EXPECT_EQ(responder->calls(), 1);
  }
}

TEST(SchemeHandler, OptionsAnswersEmptyWithCors) {
  BridgeFixture fixture;
  auto request = fixture.post("/plugin%3Awindow%7Cstart_dragging");
  request.method = "OPTIONS";
  // A CORS preflight does not carry the page's custom header values, so the handler has to answer
  // OPTIONS before it looks for a key, an origin or a window. Clearing every header proves that it
  // depends on none of them.
  request.headers.clear();
  const auto response = *fixture.webview().send_scheme_request("ipc", request)->response();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  // The wildcard lets the page's real POST send the custom Quenlo headers; without it the browser
  // engine would stop the fetch after the preflight.
  EXPECT_EQ(header(response, "Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), "Quenlo-Result");
  // The path names a granted command, so an empty action list shows that the method is judged
  // first and a preflight has no effect on the window.
  EXPECT_TRUE(fixture.window->actions().empty());
}

// The granted drag command reaches the window; a refused one never reaches any module.
TEST(SchemeHandler, RunsOnlyAllowedCommands) {
  BridgeFixture fixture;
  fixture.webview().send_scheme_request("ipc", fixture.post("/plugin%3Awindow%7Cstart_dragging"));
  EXPECT_EQ(fixture.window->actions(), std::vector<std::string>{"start_dragging"});

  // An authority built from an empty grant list. The same test command is answered "ok" under the
  // fixture's default authority in the table above, so the refusal here comes from the missing
  // grant and not from a missing module.
  BridgeFixture refused(testing::local_authority({}));
  const auto response = *refused.webview()
                             .send_scheme_request("ipc", refused.post("/plugin%3Atest%7Canswer"))
                             ->response();
  EXPECT_EQ(response.body, "\"Command plugin:test|answer not allowed by ACL\"");
  EXPECT_TRUE(refused.module->calls.empty());
}

// A page on another origin is remote; the local grant does not admit it.
TEST(SchemeHandler, RefusesPagesOfAnotherOrigin) {
  // After the unrelated first host, the entries vary one part at a time around https on
  // service.test:8443: no port (which means 443 for https), the http scheme, the neighbouring port
  // 8444, and a subdomain. A comparison by host alone, or by suffix, would let some of them
  // through.
  const char* origins[] = {"https://evil.test", "https://service.test", "http://service.test:8443",
                           "https://service.test:8444", "https://sub.service.test:8443"};
  for (const char* origin : origins) {
    SCOPED_TRACE(origin);
    BridgeFixture fixture;
    auto request = fixture.post("/plugin%3Awindow%7Cstart_dragging");
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Origin"; });
    request.headers.emplace_back("Origin", origin);
    const auto response = *fixture.webview().send_scheme_request("ipc", request)->response();
    EXPECT_EQ(header(response, "Quenlo-Result"), "error");
    EXPECT_EQ(response.body, "\"Command plugin:window|start_dragging not allowed by ACL\"");
    EXPECT_TRUE(fixture.window->actions().empty());
  }
}

// A wrong key gets no result: the one answer says "dropped", which the page's script
// takes as "none will come" (its promise stays pending). Answering lets WebKit release
// the request and its body, which it would otherwise hold until the page goes away. The
// line on standard error does not give the right key away, and the body is never read.
TEST(SchemeHandler, DropsCallsWithAWrongInvokeKey) {
  // Near misses rather than random text: a wrong last character, an empty value, a longer key and
  // one cut short. They catch a comparison that stops at the shorter length. The empty key is a
  // header that is present, so it is dropped with 204 and not answered with the 500 that a missing
  // header gets.
  const char* keys[] = {"abcdefghij012345678X", "", "abcdefghij0123456789extra",
                        "abcdefghij012345678"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    BridgeFixture fixture;
    auto request = fixture.post("/plugin%3Awindow%7Cstart_dragging");
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Quenlo-Invoke-Key"; });
    request.headers.emplace_back("Quenlo-Invoke-Key", key);
    // The counter is shared with the body reader that count_reads() puts into the request, so it
    // can still be inspected after the request has been handed over.
    auto reads = std::make_shared<int>(0);
    testing::count_reads(request, reads);
    ::testing::internal::CaptureStderr();
    auto responder = fixture.webview().send_scheme_request("ipc", request);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Runs whatever is still queued on the main loop, so that a late second answer or a window
    // action would show up in the checks below.
    fixture.runtime.drain();
    ASSERT_EQ(responder->calls(), 1);
    const auto response = *responder->response();
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(header(response, "Quenlo-Result"), "dropped");
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(*reads, 0);
    EXPECT_TRUE(fixture.window->actions().empty());
    EXPECT_NE(err.find("invoke key"), std::string::npos);
    EXPECT_EQ(err.find(kKey), std::string::npos);
  }
}

// A call that fails on its headers (a wrong key, a caller of another origin, a command
// the authority refuses, a malformed header) costs its headers only: its body, however
// large or deeply nested, is never read, let alone parsed. Only an admitted call's body
// is read, once.
TEST(SchemeHandler, JudgesHeadersBeforeReadingTheBody) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::pair<std::string, const char*>> edits;
    // How many times the handler may ask for the body: 0 when the headers settle the call, 1 when
    // it is admitted.
    int reads;
    int status;
    const char* result;
  };
  const Case cases[] = {
      {"wrong key",
       "/plugin%3Awindow%7Cstart_dragging",
       {{"Quenlo-Invoke-Key", "AAAAAAAAAAAAAAAAAAAA"}},
       0,
       204,
       "dropped"},
      {"another origin",
       "/plugin%3Awindow%7Cstart_dragging",
       {{"Origin", "https://evil.test"}},
       0,
       200,
       "error"},
      {"opaque origin",
       "/plugin%3Awindow%7Cstart_dragging",
       {{"Origin", "null"}},
       0,
       500,
       "<absent>"},
      {"refused command", "/plugin%3Adialog%7Cmessage", {}, 0, 200, "error"},
      {"missing callback",
       "/plugin%3Awindow%7Cstart_dragging",
       {{"Quenlo-Callback", nullptr}},
       0,
       500,
       "<absent>"},
      {"content type not implemented",
       "/plugin%3Awindow%7Cstart_dragging",
       {{"Content-Type", "text/xml"}},
       0,
       500,
       "<absent>"},
      // Admitted: the body is read, once, and no further than the size limit.
      {"admitted", "/plugin%3Awindow%7Cstart_dragging", {}, 1, 413, "<absent>"},
  };
  // 8 MiB of "[": a body that would take gigabytes as parsed values.
  const std::string deep(8u << 20, '[');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture fixture;
    // The same 8 MiB body goes with each case, so an accidental read shows in the counter. The
    // admitted case then ends in 413, because its body is over the size limit.
    auto request = fixture.post(c.path, deep);
    for (const auto& [name, value] : c.edits) {
      std::erase_if(request.headers, [&](const auto& h) { return h.first == name; });
      if (value) request.headers.emplace_back(name, value);
    }
    auto reads = std::make_shared<int>(0);
    testing::count_reads(request, reads);
    ::testing::internal::CaptureStderr();
    auto responder = fixture.webview().send_scheme_request("ipc", request);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(responder->calls(), 1);
    EXPECT_EQ(*reads, c.reads);
    EXPECT_EQ(responder->response()->status, c.status);
    EXPECT_EQ(header(*responder->response(), "Quenlo-Result"), c.result);
    // This holds for the admitted case too: the body is refused between check_call() and
    // route_call(), so passing the authority alone does not run the command.
    EXPECT_TRUE(fixture.window->actions().empty());
  }
}

// Bodies past the size limit are refused with 413 before they are read whole; nesting
// past the depth limit is refused before it is parsed. Both answers carry the CORS
// headers, so the page's fetch reads them as answers (not as a failed scheme).
TEST(SchemeHandler, LimitsBodySizeAndNesting) {
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    int status;
    std::string response_body;
  };
  // Two quotes and kMaxBodyBytes - 2 letters make a JSON string of exactly kMaxBodyBytes bytes.
  // The next case appends one space, which leaves the JSON valid, so size is the sole reason for
  // its refusal.
  const std::string at_limit = "\"" + std::string(kMaxBodyBytes - 2, 'a') + "\"";
  // The limit is inclusive: 128 opening brackets with their 128 closing ones are accepted, and the
  // 129 of too_deep are refused.
  const std::string nested = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // The last case holds 1000 brackets inside one string, followed by an escaped quote, yet nests
  // just one level. The depth check must therefore track strings and their escapes; counting bare
  // brackets would refuse this valid body.
  const Case cases[] = {
      {"JSON at the size limit", "application/json", at_limit, 200, "null"},
      {"JSON over the size limit", "application/json", at_limit + " ", 413,
       "request body too large"},
      {"bytes at the size limit", "application/octet-stream", std::string(kMaxBodyBytes, 'x'), 200,
       "null"},
      {"bytes over the size limit", "application/octet-stream", std::string(kMaxBodyBytes + 1, 'x'),
       413, "request body too large"},
      {"64 MiB of bytes", "application/octet-stream", std::string(64u << 20, 'x'), 413,
       "request body too large"},
      {"nesting at the limit", "application/json", nested, 200, "null"},
      {"nesting over the limit", "application/json", too_deep, 500,
       "JSON nested deeper than 128 levels"},
      {"brackets inside strings do not nest", "application/json",
       "[\"" + std::string(1000, '[') + "\\\"\"]", 200, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture fixture;
    auto request = fixture.post("/plugin%3Atest%7Canswer", c.body);
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
    request.headers.emplace_back("Content-Type", c.content_type);
    auto responder = fixture.webview().send_scheme_request("ipc", request);
    ASSERT_EQ(responder->calls(), 1);
    const auto response = *responder->response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.response_body);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), "Quenlo-Result");
    // Every case names a granted command, so a module call count of 0 shows that the body check
    // stopped it before routing.
    EXPECT_EQ(fixture.module->calls.size(), c.status == 200 ? 1u : 0u);
  }
}

TEST(SchemeHandler, WebViewGoneAnswers500) {
  BridgeFixture fixture;
  auto responder = std::make_shared<quenlo::testing::FakeSchemeResponder>();
  // The handler is called directly because a request sent through the fixture's web view would
  // carry the label it was attached with. No window has a web view labelled "other", so the lookup
  // yields nullptr and the handler answers before it parses any header.
  fixture.bridge->handle_scheme_request("other", fixture.post("/plugin%3Awindow%7Cstart_dragging"),
                                        responder);
  const auto response = *responder->response();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "failed to acquire webview reference");
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*");
}

TEST(SchemeHandler, BodyByContentType) {
  BridgeFixture fixture;
  // Malformed JSON is answered with the reader's text, before any module runs.
  auto bad = fixture.post("/plugin%3Atest%7Canswer", "{\"a\":");
  const auto response = *fixture.webview().send_scheme_request("ipc", bad)->response();
  EXPECT_EQ(response.status, 500);
  // Only a fragment is compared, as the rest of the text comes from the JSON reader and may change
  // with it.
  EXPECT_NE(response.body.find("parse error"), std::string::npos) << response.body;
  EXPECT_TRUE(fixture.module->calls.empty());

  // Raw answers travel as bytes.
  fixture.module->next = Response::raw(std::string("\x00\xFF", 2));
  const auto raw = *fixture.webview()
                        .send_scheme_request("ipc", fixture.post("/plugin%3Atest%7Canswer"))
                        ->response();
  EXPECT_EQ(header(raw, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header(raw, "Quenlo-Result"), "ok");
  // The length is given explicitly because the first byte is NUL: a string built from the bare
  // literal would be empty. The check thus also covers a NUL passing through the answer unharmed.
  EXPECT_EQ(raw.body, std::string("\x00\xFF", 2));
}

// A command that answers later, from a worker, still reaches the page once.
TEST(SchemeHandler, AnswersFromTheWorkerPool) {
  BridgeFixture fixture;
  fixture.module->next = Response::json({{"done", true}});
  auto responder =
      fixture.webview().send_scheme_request("ipc", fixture.post("/plugin%3Atest%7Clater"));
  // The answer comes from another thread, so the test waits for it; the five seconds are an upper
  // bound, and wait() returning false fails the test before response() is read.
  ASSERT_TRUE(responder->wait(5s));
  EXPECT_EQ(responder->response()->body, "{\"done\":true}");
  EXPECT_EQ(responder->calls(), 1);
}

TEST(SchemeHandler, AnswersAtMostOnce) {
  BridgeFixture fixture;
  // The command answers twice, and OnceResponder passes the first answer on and swallows the
  // second. An exception thrown by a command, below, likewise becomes a single answer that carries
  // its text.
  auto twice = fixture.webview().send_scheme_request("ipc", fixture.post("/plugin%3Atest%7Ctwice"));
  EXPECT_EQ(twice->calls(), 1);
  EXPECT_EQ(twice->response()->body, "\"first\"");

  auto thrown =
      fixture.webview().send_scheme_request("ipc", fixture.post("/plugin%3Atest%7Cthrow"));
  EXPECT_EQ(thrown->calls(), 1);
  EXPECT_EQ(thrown->response()->body, "\"broken command\"");
}

// --- The fallback message handler -----------------------------------------------------

std::string message(const std::string& cmd, const std::string& key = kKey,
                    const std::string& payload = "{}") {
  // The two ids differ so that the evaluated script reveals which one was used: 11 for success, 22
  // for an error. The payload is inserted as raw JSON, while cmd and key are put between quotes
  // unescaped and so must not contain quotes or backslashes.
  return R"({"cmd":")" + cmd + R"(","callback":11,"error":22,"options":{},"payload":)" + payload +
         R"(,"__QUENLO_INVOKE_KEY__":")" + key + "\"}";
}

TEST(MessageHandler, AnswersThroughRunCallback) {
  struct Case {
    const char* name;
    std::string message;
    std::string script;  // the one script evaluated in the page; empty for none
  };
  const std::vector<Case> cases = {
      {"allowed", message("plugin:window|start_dragging"),
       "window['quenlo:bridge'].runCallback(11, null)"},
      {"refused", message("plugin:updater|check"),
       "window['quenlo:bridge'].runCallback(22, \"Command plugin:updater|check not allowed by "
       "ACL\")"},
      {"wrong key", message("plugin:window|start_dragging", "nope"), ""},
      {"not JSON", "{", "console.error("},
      {"not an object", "[1]", "console.error("},
      {"id above 32 bits",
       R"({"cmd":"x","callback":4294967296,"error":1,"__QUENLO_INVOKE_KEY__":"k"})",
       "console.error("},
      {"negative id", R"({"cmd":"x","callback":-1,"error":1,"__QUENLO_INVOKE_KEY__":"k"})",
       "console.error("},
      {"missing key member", R"({"cmd":"x","callback":1,"error":1})", "console.error("},
      {"invalid UTF-8", "{\"cmd\":\"\xFF\",\"callback\":1,\"error\":1}", "console.error("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture fixture;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fixture.webview().post_message("ipc", c.message));
    (void)::testing::internal::GetCapturedStderr();
    // Answers that go through OnceResponder are queued with post_to_main, so without draining the
    // list of scripts would still be empty. Parse errors are written to the console during the
    // call itself.
    fixture.runtime.drain();
    const auto& scripts = fixture.webview().scripts();
    // A wrong key leaves no trace in the page. The scheme path answers "dropped" to release its
    // request, but a posted message holds no request open, so nothing needs to be sent.
    if (c.script.empty()) {
      EXPECT_TRUE(scripts.empty());
      continue;
    }
    ASSERT_EQ(scripts.size(), 1u);
    // An expected script ending in an opening parenthesis is compared as a prefix, because the
    // error text after it comes from the parser. Complete scripts must match to the last
    // character.
    if (c.script.back() == '(') {
      EXPECT_EQ(scripts[0].rfind(c.script, 0), 0u) << scripts[0];
    } else {
      EXPECT_EQ(scripts[0], c.script);
    }
  }
}

// Messages past the size limit are refused unparsed, and nesting past the depth limit
// unparsed into values: the page's console gets the reason, no command runs, whatever
// the key.
TEST(MessageHandler, LimitsMessageSizeAndNesting) {
  struct Case {
    const char* name;
    std::string message;
    std::string script_start;
  };
  const std::string huge_payload = "\"" + std::string(kMaxBodyBytes, 'a') + "\"";
  // The message object is itself one level, so a payload of 128 arrays makes 129 and is refused,
  // while the 127 arrays of ok_payload make exactly 128 and pass. A scheme body has no such
  // envelope and may use all 128 levels.
  const std::string deep_payload =
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string ok_payload =
      std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  // The oversized message with a wrong key still gets a console error instead of being dropped
  // silently: the size is judged before the message is parsed, so its key is not yet known.
  const Case cases[] = {
      {"over the size limit", message("plugin:test|answer", kKey, huge_payload),
       "console.error(\"message too large: "},
      {"over the size limit, wrong key", message("plugin:test|answer", "nope", huge_payload),
       "console.error(\"message too large: "},
      {"nested past the limit", message("plugin:test|answer", kKey, deep_payload),
       "console.error(\"JSON nested deeper than 128 levels\")"},
      {"64 MiB of brackets", std::string(64u << 20, '['), "console.error(\"message too large: "},
      {"nested up to the limit", message("plugin:test|answer", kKey, ok_payload),
       "window['quenlo:bridge'].runCallback(11, null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture fixture;
    ASSERT_TRUE(fixture.webview().post_message("ipc", c.message));
    fixture.runtime.drain();
    const auto& scripts = fixture.webview().scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].rfind(c.script_start, 0), 0u) << scripts[0].substr(0, 200);
    // A script starting with "w" is a runCallback answer, so the command ran once; one starting
    // with "c" is a console error, and no command may have run.
    EXPECT_EQ(fixture.module->calls.size(), c.script_start[0] == 'w' ? 1u : 0u);
  }
}

// The caller of a message is the page the web view shows: a page of another origin is
// refused even with the right key.
TEST(MessageHandler, CallerIsTheWebViewsPage) {
  BridgeFixture fixture;
  // handle_message() takes the caller from the web view's current URL and not from the message, so
  // changing the URL is enough to make the same message come from another origin.
  fixture.webview().set_url("https://evil.test/");
  fixture.webview().post_message("ipc", message("plugin:window|start_dragging"));
  fixture.runtime.drain();
  ASSERT_EQ(fixture.webview().scripts().size(), 1u);
  EXPECT_NE(fixture.webview().scripts()[0].find("not allowed by ACL"), std::string::npos);
  EXPECT_TRUE(fixture.window->actions().empty());
}

// The page is touched on the main thread only, also for answers from a worker.
TEST(MessageHandler, WorkerAnswersAreEvaluatedOnTheMainThread) {
  BridgeFixture fixture;
  fixture.module->next = Response::json(42);
  fixture.webview().post_message("ipc", message("plugin:test|later"));
  // One drain could run before the worker has posted its answer, so the loop is drained repeatedly
  // until a script appears or the time is up.
  ASSERT_TRUE(
      fixture.runtime.drain_until([&] { return !fixture.webview().scripts().empty(); }, 5s));
  EXPECT_EQ(fixture.webview().scripts()[0], "window['quenlo:bridge'].runCallback(11, 42)");
  EXPECT_EQ(fixture.runtime.thread_violations(), 0);
}

TEST(Bridge, InstallsScriptsSchemeAndHandler) {
  BridgeFixture fixture;
  const auto& config = fixture.webview().config();
  ASSERT_EQ(config.user_scripts.size(), 2u);
  // Order matters: the bridge script, which holds the key, comes first and the drag handler
  // second, as page_scripts() returns them.
  EXPECT_NE(config.user_scripts[0].find(kKey), std::string::npos);
  EXPECT_NE(config.user_scripts[1].find(kDragRegionAttribute), std::string::npos);
  ASSERT_EQ(config.uri_schemes.size(), 1u);
  EXPECT_EQ(config.uri_schemes[0].first, "ipc");
  // The message handler exists only in the bridge's isolated world, where the forwarder
  // alone runs: no page script of any frame can post to it directly.
  ASSERT_EQ(config.message_handlers.size(), 1u);
  EXPECT_EQ(config.message_handlers[0].name, "ipc");
  EXPECT_EQ(config.message_handlers[0].world, kBridgeWorld);
  ASSERT_EQ(config.world_scripts.size(), 1u);
  EXPECT_EQ(config.world_scripts[0].world, kBridgeWorld);
  EXPECT_NE(config.world_scripts[0].source.find("'quenlo-ipc-message'"), std::string::npos);
  // The forwarder just passes messages along, so the key has no place in its source.
  EXPECT_EQ(config.world_scripts[0].source.find(kKey), std::string::npos);
}

TEST(Bridge, RefusesBadConfiguration) {
  BridgeConfig base;
  base.invoke_key = kKey;
  base.authority = testing::local_authority({});
  base.service = testing::service_origin();
  base.find_window = [](std::string_view) -> platform::Window* { return nullptr; };
  base.post_to_main = [](std::function<void()>) { return true; };
  // The unmodified configuration must succeed first; otherwise the failures below could come from
  // the base and not from the one field each copy changes.
  EXPECT_TRUE(Bridge::create(base));

  auto no_key = base;
  no_key.invoke_key.clear();
  EXPECT_FALSE(Bridge::create(no_key));
  auto quote_key = base;
  // The key is written into a page script, where a quote could end the string literal around it.
  // create() finds this out by building a trial script, which comes back empty for such a key.
  quote_key.invoke_key = "abc'def";
  EXPECT_FALSE(Bridge::create(quote_key));
  auto no_service = base;
  // A missing service, a missing authority and duplicate module names are not checked by
  // Bridge::create() itself; it passes them to Dispatcher::create() and returns that error.
  no_service.service = {};
  EXPECT_FALSE(Bridge::create(no_service));
  auto no_authority = base;
  no_authority.authority.reset();
  EXPECT_FALSE(Bridge::create(no_authority));
  auto duplicate = base;
  duplicate.modules = {std::make_shared<testing::TestModule>(),
                       std::make_shared<testing::TestModule>()};
  EXPECT_FALSE(Bridge::create(duplicate));
}

// Each run draws its own key: two bridges made for the same service differ only there.
TEST(Bridge, ServiceBridgeDrawsAFreshKey) {
  const auto make = [] {
    ServiceBridgeConfig config;
    config.service = service::ServiceOrigin::create("localhost", 47503).value();
    // A lookup that finds nothing is enough here: create() requires the function to be set but
    // does not call it, and page_scripts() works from labels alone.
    config.find_window = [](std::string_view) -> platform::Window* { return nullptr; };
    config.post_to_main = [](std::function<void()>) { return true; };
    return make_service_bridge(std::move(config));
  };
  auto a = make();
  auto b = make();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Element 0 is the bridge script, which carries the key. Service, labels and callbacks are the
  // same for both bridges, so a difference between the two scripts has to come from the key.
  const std::string script_a = (*a)->page_scripts("main", "main")[0];
  const std::string script_b = (*b)->page_scripts("main", "main")[0];
  EXPECT_NE(script_a, script_b);
}

}  // namespace
}  // namespace quenlo::bridge
