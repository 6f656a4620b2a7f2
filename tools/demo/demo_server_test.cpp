/*
 * Runs the demo service in-process on a free loopback port and checks over real HTTPS what a
 * client sees of it. The fixture lays out a throwaway folder tree, start() launches a service over
 * it, and send() with its wrappers turns paths into full requests to that service. Requests go
 * through one client that is given the same certificate the service uses, so both sides must take
 * it from test_cert(). Tests arrange their files first, then start the service, then send
 * requests; the port is unknown before that. Path mapping and fault parsing are also checked
 * directly, without a service.
 */
#include "tools/demo/demo_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/https_client.h"
#include "update/minisign_testing.h"
#include "update/release_list.h"

namespace quenlo::demo {
namespace {

namespace fs = std::filesystem;
using e2e::HttpRequest;
using e2e::HttpResponse;

// Creates missing parent folders first, since opening a file does not. The stream is a temporary,
// so the file is flushed and closed when the statement ends, and the service can read it as soon
// as this returns. Existing content is replaced, which tests use to swap the manifest SetUp wrote.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Made once per process and then shared. Generating a pair on each call would give the service a
// certificate other than the one m_client was built with, and the connection would be refused.
const CertPair& test_cert() {
  static const CertPair pair = *make_self_signed("localhost");
  return pair;
}

// A demo service on a free loopback port over a small pages folder, with a secret file
// beside the folder that must never be served.
class DemoServerTest : public ::testing::Test {
 protected:
  // Builds a fresh tree for each test. mkdtemp writes the generated name over the X's in place,
  // hence the mutable string rather than a constant.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quenlo-demo-XXXXXX").string();
    m_root = ::mkdtemp(pattern.data());
    write(m_root / "pages" / "index.html", "<p>start</p>");
    write(m_root / "pages" / "sub" / "page.css", "p { color: red }");
    write(m_root / "pages" / ".hidden", "hidden");
    write(m_root / "secret.txt", "SECRET");
    // The link lies inside the pages folder but leads out of it, so a check of the path text alone
    // would let it through.
    fs::create_symlink(m_root / "secret.txt", m_root / "pages" / "link.txt");
    // The explicit length keeps the NUL bytes, at which a plain C string would end. Eleven bytes
    // are written out and the twelfth is the literal's own terminating NUL; the range test counts
    // on a size of 12.
    m_binary = std::string("\x1f\x8b\0\0binary\xff", 12);
    write(m_root / "releases" / "latest.json", R"({"version":"1.3.0"})");
    write(m_root / "releases" / "quenlo-1.3.0.tar.gz", m_binary);
  }
  // The service goes first, so its workers have ended before the folders they read from are
  // removed.
  void TearDown() override {
    m_server.reset();
    fs::remove_all(m_root);
  }

  // Returns void because ASSERT_TRUE can only be used in a function that does. Files needed at
  // start-up must be written before this call.
  void start(bool with_releases = false, std::string start_page = "index.html", bool hold = false) {
    ServerOptions options;
    options.hold_manifest = hold;
    options.cert = test_cert();
    options.pages_dir = m_root / "pages";
    options.start_page = std::move(start_page);
    // Left unset otherwise, which is a different state from a releases folder that lacks a
    // manifest: /mac/latest.json answers 204 in the first case and 404 in the second.
    if (with_releases) options.releases_dir = m_root / "releases";
    auto server = DemoServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    m_server = std::move(*server);
  }

  // Needs a running service, as the port is read from it. The host is the name the test
  // certificate was made for.
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(m_server->port()) + path;
  }

  // Expects only a path in request.url and puts the scheme, host and port before it, so a full URL
  // must go to m_client directly. A transport error fails the test, yet an empty response is
  // returned so that the caller's checks can go on. Tests that allow a dropped connection
  // therefore bypass this method.
  HttpResponse send(HttpRequest request) {
    request.url = url(request.url);
    auto response = m_client.send(request);
    EXPECT_TRUE(response) << response.error();
    return response ? *response : HttpResponse{};
  }
  HttpResponse get(const std::string& path) { return send(HttpRequest("GET", path)); }
  HttpResponse post(const std::string& path, std::string body) {
    return send(HttpRequest("POST", path, std::move(body)));
  }
  // Marks the request as the harness's own, which keeps it out of the request log.
  HttpResponse control(const std::string& method, const std::string& path) {
    HttpRequest request(method, path);
    request.headers = {std::string(kControlHeader) + ": 1"};
    return send(request);
  }

  fs::path m_root;
  std::string m_binary;
  std::unique_ptr<DemoServer> m_server;
  e2e::HttpsClient m_client{test_cert().cert_pem};
};

TEST_F(DemoServerTest, ServesStartPageAndFilesFresh) {
  start();
  HttpResponse root = get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<p>start</p>");
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  // A reload must reach the service again for the request log to show it.
  EXPECT_EQ(root.header("cache-control"), "no-store");

  HttpResponse css = get("/sub/page.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "p { color: red }");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(get("/missing.html").status, 404);
  // "/sub" exists on disk, so this shows that existence alone is not enough for a file to be
  // served.
  EXPECT_EQ(get("/sub").status, 404) << "a folder is not a file";
}

TEST_F(DemoServerTest, ServesAnotherStartPageWhenAsked) {
  start(false, "sub/page.css");
  EXPECT_EQ(get("/").body, "p { color: red }");
}

TEST_F(DemoServerTest, NeverServesAnythingOutsideThePagesFolder) {
  // Started with a releases folder because the last three targets try to climb out of /releases/,
  // which is served from a different root than the pages.
  start(true);
  const char* kTargets[] = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/sub/../../secret.txt",
      "/sub/%2E%2E/%2E%2E/secret.txt",
      "/sub/..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "//secret.txt",
      "/.hidden",
      "/link.txt",
      "/releases/..%2fsecret.txt",
      "/releases/%2e%2e%2fsecret.txt",
      "/releases/.",
  };
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    HttpRequest request("GET", target);
    // Asks for the target to be sent as written. A client that resolved the dot segments itself
    // would turn "/../secret.txt" into "/secret.txt", and the service would never see the case
    // under test.
    request.path_as_is = true;
    HttpResponse r = send(request);
    // Any refusal status will do. The body is searched as well, so an error answer that quoted the
    // file would still fail.
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
}

TEST(SafeRelativePath, AcceptsPlainPathsOnly) {
  struct Case {
    const char* path;
    const char* expected;  // nullptr: refused
  };
  constexpr Case kCases[] = {
      {"/index.html", "index.html"},
      {"/test/spine.html", "test/spine.html"},
      {"/a/b/c.css", "a/b/c.css"},
      {"/", nullptr},
      {"", nullptr},
      {"index.html", nullptr},
      {"/a/../b", nullptr},
      {"/..", nullptr},
      {"/./a", nullptr},
      {"/a//b", nullptr},
      {"/a/", nullptr},
      {"/.git/config", nullptr},
      {"/a\\..\\b", nullptr},
      {"/a\nb", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto result = safe_relative_path(c.path);
    if (c.expected == nullptr) {
      // The streamed part is evaluated only when the check fails, which means there is a value, so
      // the dereference cannot hit an empty optional.
      EXPECT_FALSE(result) << *result;
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->string(), c.expected);
    }
  }
  // Kept out of the table because its paths are C strings: there the text would end at the NUL and
  // become the harmless "/a". The explicit length of 4 passes the NUL and the "b" after it.
  EXPECT_FALSE(safe_relative_path(std::string_view("/a\0b", 4)));
}

TEST_F(DemoServerTest, StoresReportsUntilCleared) {
  start();
  // Reads of reports go through control(), although the log does not matter here; an unknown key
  // gives 404 rather than an empty 200.
  EXPECT_EQ(control("GET", "/report/loaded").status, 404);
  HttpRequest json("POST", "/report/loaded", R"({"ok":true})");
  json.headers = {"Content-Type: application/json"};
  EXPECT_EQ(send(json).status, 204);
  HttpResponse first = control("GET", "/report/loaded");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true})");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("x-report-count"), "1");
  EXPECT_FALSE(first.header("x-report-time").empty());

  post("/report/loaded", "second");
  // One report had arrived before the second post, so after=1 asks for anything newer and is
  // answered at once with report 2.
  HttpResponse second = control("GET", "/report/loaded?after=1");
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(second.header("x-report-count"), "2");
  // The count stands at 2, so the request waits its 20 ms for a third report and then gives up
  // with 404.
  EXPECT_EQ(control("GET", "/report/loaded?after=2&wait=20").status, 404) << "no third report yet";

  EXPECT_EQ(control("DELETE", "/report/loaded").status, 204);
  EXPECT_EQ(control("GET", "/report/loaded").status, 404);

  // Two keys are stored so that the DELETE without a key can be seen to forget both, not just the
  // latest.
  post("/report/a", "1");
  post("/report/b", "2");
  EXPECT_EQ(control("DELETE", "/report").status, 204);
  EXPECT_EQ(control("GET", "/report/a").status, 404);
  EXPECT_EQ(control("GET", "/report/b").status, 404);

  // "%20" decodes to a space, which a key may not contain. The refusal is a 400 at the POST, so
  // nothing is stored under such a key.
  EXPECT_EQ(post("/report/bad%20key", "x").status, 400);
}

TEST_F(DemoServerTest, LongPollAnswersWhenTheReportArrives) {
  start();
  // std::launch::async forces a thread of its own. With the default policy the poll might be
  // deferred until get(), and would then start only after the report was already there.
  auto waiting =
      std::async(std::launch::async, [&] { return control("GET", "/report/late?wait=20000"); });
  // The report is posted only once the poll has reached the service.
  for (int i = 0; i < 500 && control("GET", "/report/late").status == 404; ++i) {
    // Gives the poll 10 ms before each post. After the first post the probe in the loop's
    // condition gets 200 and the loop ends. The order of poll and post does not change the answer,
    // since GET also returns a report that is already stored.
    if (waiting.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    post("/report/late", "here");
  }
  HttpResponse answer = waiting.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "here");
}

TEST_F(DemoServerTest, StoppingWakesWaitingLongPolls) {
  start();
  // Uses m_client directly because send() would count a dropped connection as a failure, and here
  // that is an accepted outcome.
  auto waiting = std::async(std::launch::async, [&] {
    HttpRequest request("GET", url("/report/never?wait=60000"));
    request.headers = {std::string(kControlHeader) + ": 1"};
    return m_client.send(request);
  });
  // Gives the poll time to reach the service, so that stop() meets a request that is really
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m_server->stop();
  // The poll ends now, not after its minute: either no report or a dropped connection.
  auto answer = waiting.get();
  if (answer) {
    EXPECT_EQ(answer->status, 404);
  }
}

TEST_F(DemoServerTest, RequestLogShowsWhatClientsFetchedButNotControlTraffic) {
  start();
  get("/sub/page.css?v=2");
  // This post and the page fetch before it are the two requests without the control header. The
  // two control() calls that follow must leave no trace, so exactly two entries are expected.
  post("/report/x", "1");
  control("GET", "/report/x");
  control("GET", "/index.html");

  HttpResponse log = control("GET", "/requests");
  ASSERT_EQ(log.status, 200);
  auto entries = nlohmann::json::parse(log.body);
  ASSERT_EQ(entries.size(), 2u) << log.body;
  EXPECT_EQ(entries[0]["method"], "GET");
  EXPECT_EQ(entries[0]["path"], "/sub/page.css");
  // The query is logged apart from the path and without its "?".
  EXPECT_EQ(entries[0]["query"], "v=2");
  EXPECT_EQ(entries[0]["host"], "localhost:" + std::to_string(m_server->port()));
  // The bound tells milliseconds since the Unix epoch from seconds, which would be about a
  // thousand times smaller and fail here.
  EXPECT_GT(entries[0]["time_ms"].get<double>(), 1.6e12);
  EXPECT_EQ(entries[1]["method"], "POST");
  EXPECT_EQ(entries[1]["path"], "/report/x");
  EXPECT_LE(entries[0]["time_ms"].get<double>(), entries[1]["time_ms"].get<double>());

  EXPECT_EQ(control("DELETE", "/requests").status, 204);
  // This read carries the control header too, so it does not add itself to the log it has just
  // found empty.
  EXPECT_EQ(nlohmann::json::parse(control("GET", "/requests").body).size(), 0u);
}

TEST_F(DemoServerTest, ReleaseManifestIsNoContentWithoutReleasesFolder) {
  start();
  EXPECT_EQ(get("/mac/latest.json").status, 204);
  EXPECT_EQ(get("/releases/quenlo-1.3.0.tar.gz").status, 404);
}

TEST_F(DemoServerTest, ServesTheReleasesFolderByteForByte) {
  start(true);
  HttpResponse manifest = get("/mac/latest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, R"({"version":"1.3.0"})");
  EXPECT_EQ(manifest.header("content-type"), "application/json");
  HttpResponse package = get("/releases/quenlo-1.3.0.tar.gz");
  EXPECT_EQ(package.status, 200);
  // The content holds NUL and non-ASCII bytes, so treating it as text anywhere on the way would
  // cut or change it.
  EXPECT_EQ(package.body, m_binary);
  EXPECT_EQ(get("/releases/missing.tar.gz").status, 404);

  // Removed while the service runs: the answer must follow the folder's present state, not what
  // was there at start-up.
  fs::remove(m_root / "releases" / "latest.json");
  EXPECT_EQ(get("/mac/latest.json").status, 404) << "a releases folder without a manifest";
}

TEST_F(DemoServerTest, ReleaseFilesAnswerRangesGuardedByIfRange) {
  start(true);
  HttpResponse whole = get("/releases/quenlo-1.3.0.tar.gz");
  // The validators are taken from a real answer, so the cases below do not depend on how the
  // service forms them.
  const std::string etag = whole.header("etag");
  ASSERT_FALSE(etag.empty());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string body;
    std::string content_range;
  };
  // Offsets count from 0 and both ends are included. In the 12-byte file "4-" covers 4 to 11,
  // which is 8 bytes, and "2-5" covers 4 bytes. 12 is one past the last offset, hence 416 with the
  // size alone. A validator that no longer matches yields the whole file, so a client cannot join
  // pieces of two different files.
  const Case cases[] = {
      {"open range", {"Range: bytes=4-"}, 206, m_binary.substr(4), "bytes 4-11/12"},
      {"closed range", {"Range: bytes=2-5"}, 206, m_binary.substr(2, 4), "bytes 2-5/12"},
      {"matching ETag",
       {"Range: bytes=4-", "If-Range: " + etag},
       206,
       m_binary.substr(4),
       "bytes 4-11/12"},
      {"matching date",
       {"Range: bytes=4-", "If-Range: " + whole.header("last-modified")},
       206,
       m_binary.substr(4),
       "bytes 4-11/12"},
      {"changed file", {"Range: bytes=4-", "If-Range: \"other\""}, 200, m_binary, ""},
      {"past the end", {"Range: bytes=12-"}, 416, "", "bytes */12"},
      {"several ranges", {"Range: bytes=0-1,4-5"}, 200, m_binary, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request("GET", "/releases/quenlo-1.3.0.tar.gz");
    request.headers = c.headers;
    HttpResponse r = send(request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Cases that expect an empty string require the header to be absent or empty, so a whole-file
    // answer must not claim to be a part.
    EXPECT_EQ(r.header("content-range"), c.content_range);
  }
}

TEST(FaultKit, SpecificationsAreReadStrictly) {
  struct Case {
    const char* spec;
    bool ok;
  };
  // Bounds are tested along with spelling: a fraction may reach 1 but not 130% or a negative
  // value, and a drip rate must be above 0. Flags refuse a value, and faults that need one refuse
  // to go without. Files named by package= and list-key= must exist when the fault is added, not
  // only when it is used.
  const Case cases[] = {
      {"stall=30%", true},
      {"reset=0.6", true},
      {"truncate=1", true},
      {"drip=4096", true},
      {"package-status=503", true},
      {"page-status=502", true},
      {"manifest-status=500", true},
      {"corrupt", true},
      {"no-ranges", true},
      {"wrong-range", true},
      {"long-range", true},
      {"times=2", true},
      {"stall=130%", false},
      {"reset", false},
      {"drip=0", false},
      {"package-status=99", false},
      {"corrupt=1", false},
      {"explode", false},
      {"package=/no/such/file", false},
      {"truncate=-0.5", false},
      {"times=x", false},
      {"unsigned-list", true},
      {"stale-list", true},
      {"replayed-list", true},
      {"future-list", true},
      {"stale-list=1", false},
      {"list-key=/no/such/key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // Fresh for each specification, because add_fault adds to what it is given and an earlier case
    // could otherwise affect a later one.
    Faults f;
    EXPECT_EQ(add_fault(f, c.spec).has_value(), c.ok);
  }
  Faults f;
  ASSERT_TRUE(add_fault(f, "reset=30%"));
  EXPECT_EQ(f.cut, Faults::Cut::kReset);
  // "30%" is turned into the fraction 0.3. The comparison allows for the last bits of rounding,
  // which an exact one would not.
  EXPECT_DOUBLE_EQ(f.cut_at, 0.3);
}

TEST_F(DemoServerTest, SubstitutedPackageComesWithItsOwnSignatureInTheManifest) {
  // Replaces the manifest from SetUp, which has no signature field to be exchanged.
  write(m_root / "releases" / "latest.json",
        R"({"version":"1.3.0","platforms":{"linux-x86_64-app":{"url":"u","signature":"old"}}})");
  write(m_root / "other.tar.gz", "another package");
  write(m_root / "other.tar.gz.minisig", "untrusted comment: x\n");
  start(true);
  // The lambda returns a value, so only EXPECT checks can be used inside it; ASSERT would need a
  // void function.
  m_server->set_faults([&] {
    Faults f;
    EXPECT_TRUE(add_fault(f, "package=" + (m_root / "other.tar.gz").string()));
    EXPECT_TRUE(add_fault(f, "times=0"));  // the substitution outlasts the counted faults
    return f;
  }());
  // The request still names the original package; only the bytes behind the name change.
  EXPECT_EQ(get("/releases/quenlo-1.3.0.tar.gz").body, "another package");
  auto manifest = nlohmann::json::parse(get("/mac/latest.json").body);
  EXPECT_EQ(manifest["platforms"]["linux-x86_64-app"]["signature"],
            "dW50cnVzdGVkIGNvbW1lbnQ6IHgK");  // Base64 of the .minisig text
  // A *.minisig request is not a package request, so it does not get the substitute's bytes, and
  // the releases folder has no such file.
  EXPECT_EQ(get("/releases/quenlo-1.3.0.tar.gz.minisig").status, 404);
}

TEST_F(DemoServerTest, ListFaultsServeWhatTheProgramRefusesWithTheirKinds) {
  const auto key = update::testing::dev_key();
  // Cut to whole seconds because the list's dates carry no fraction; the time checked against is
  // then exactly the one written into the list.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Formats a time in UTC, as the trailing Z promises; local time would shift the dates by the
  // zone's offset. The text takes 20 characters and a terminator, well within the buffer.
  const auto text_at = [](std::chrono::system_clock::time_point at) {
    const std::time_t when = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text);
  };
  // A good list: published now, valid for seven days, sequence 5. Each fault below spoils one
  // aspect of it, so the kind of refusal shows which check caught it.
  const nlohmann::json list = {{"version", "1.3.0"},
                               {"pub_date", text_at(now)},
                               {"expires", text_at(now + std::chrono::days(7))},
                               {"sequence", 5},
                               {"url", "https://localhost/p.tar.gz"},
                               {"signature", "c2ln"}};
  // The signature covers the file's exact bytes, so the text must be complete before it is signed.
  // The fault-free case later compares the served body with this same dump.
  write(m_root / "releases" / "latest.json", list.dump(2));
  update::testing::TempDir signing;
  (void)update::testing::sign(signing, key, m_root / "releases" / "latest.json",
                              "file:latest.json");
  start(true);

  struct Case {
    const char* fault;
    std::optional<update::FailureKind> kind;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"unsigned-list", update::FailureKind::kListUnsigned},
      {"stale-list", update::FailureKind::kListExpired},
      {"replayed-list", update::FailureKind::kListReplayed},
      {"future-list", update::FailureKind::kClockWrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault ? c.fault : "none");
    Faults f;
    if (c.fault) {
      ASSERT_TRUE(add_fault(f, c.fault));
    }
    m_server->set_faults(f);
    // The list must be fetched before its signature: under a re-signing fault the signature served
    // is that of the list served last.
    const auto served = get("/mac/latest.json");
    ASSERT_EQ(served.status, 200);
    const auto signature = get("/mac/latest.json.minisig");
    EXPECT_EQ(signature.status, c.kind == update::FailureKind::kListUnsigned ? 404 : 200);
    // The final 5 equals the good list's sequence, so an equal number passes, while the replayed
    // list comes with 4 and is refused. A missing signature is handed over as an empty string, not
    // as the body of the 404 answer.
    auto checked = update::check_signed_list(
        key.pubkey_b64, {served.body, signature.status == 200 ? signature.body : std::string()},
        update::Seconds(now.time_since_epoch()), 5);
    if (!c.kind) {
      EXPECT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(served.body, list.dump(2));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, *c.kind) << checked.error().message;
    }
  }
  // A list signed with another key than the program's is refused for what it is.
  Faults other;
  const auto other_key = update::testing::make_key(signing, "other");
  ASSERT_TRUE(add_fault(other, "stale-list"));
  // The list is stale as well as signed with the other key. Expecting kKeyMismatch below pins the
  // order of checks: the signature is judged before the dates inside the list.
  ASSERT_TRUE(add_fault(other, "list-key=" + other_key.sec.string()));
  m_server->set_faults(other);
  // Kept in a statement of its own so that the list is fetched before the signature requested in
  // the next one.
  const auto served = get("/mac/latest.json");
  auto checked =
      update::check_signed_list(key.pubkey_b64, {served.body, get("/mac/latest.json.minisig").body},
                                update::Seconds(now.time_since_epoch()), 0);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, update::FailureKind::kKeyMismatch);
}

TEST_F(DemoServerTest, HeldManifestAnswersOnlyWhenReleased) {
  using namespace std::chrono_literals;
  start(true, "index.html", true);
  auto held = std::async(std::launch::async, [&] { return get("/mac/latest.json"); });
  // A timeout is the wanted result here: the request must still be open after 300 ms.
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout) << "answered while held";
  EXPECT_EQ(get("/releases/quenlo-1.3.0.tar.gz").status, 200) << "only the manifest waits";
  EXPECT_EQ(control("DELETE", "/manifest-hold").status, 204);
  EXPECT_EQ(held.get().body, R"({"version":"1.3.0"})");

  // Held again; stopping the service releases the waiting request instead of waiting for it.
  EXPECT_EQ(control("POST", "/manifest-hold").status, 204);
  // Sent through m_client because stop() may drop the connection, which send() would report as a
  // failure. Only the end of the request matters, not its answer.
  auto waiting = std::async(std::launch::async, [&] {
    HttpRequest request("GET", url("/mac/latest.json"));
    return m_client.send(request);
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  m_server->stop();
  // The limit is far below the ten minutes a hold may last, so a request that merely ran out its
  // hold would not pass.
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

TEST_F(DemoServerTest, DownloadsAreAttachmentsOfTheirRealTypeUnderSafeNames) {
  const std::string pdf = "%PDF-1.4\n...\n%%EOF\n";
  write(m_root / "pages" / "files" / "report.pdf", pdf);
  start();
  struct Case {
    const char* name;
    const char* type;
    std::string body;
  };
  // Only report.pdf has a file behind it; the other bodies are text made from the name. The type
  // follows the name either way: "report (1).pdf" is announced as a PDF although its body is plain
  // text, and a name without an extension falls back to octet-stream.
  const Case cases[] = {
      {"report.pdf", "application/pdf", pdf},
      {"data.tar.gz", "application/gzip", "Quenlo demo download: data.tar.gz\n"},
      {"notes", "application/octet-stream", "Quenlo demo download: notes\n"},
      {"report (1).pdf", "application/pdf", "Quenlo demo download: report (1).pdf\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/download/" + std::string(c.name);
    // Encodes the spaces one at a time. The replacement contains no space, so each round leaves
    // one fewer and the loop ends.
    for (size_t at; (at = path.find(' ')) != std::string::npos;) path.replace(at, 1, "%20");
    HttpResponse r = get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-disposition"),
              "attachment; filename=\"" + std::string(c.name) + "\"");
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
  }
  // Names that could break out of the header or hide the file.
  for (const char* path : {"/download/a%22b", "/download/a%0d%0aX-Injected:%201",
                           "/download/.profile", "/download/a%2fb"}) {
    SCOPED_TRACE(path);
    HttpResponse r = get(path);
    // Once decoded, the names hold a quote, a line break, a leading dot or a slash. Each is
    // refused outright, not repaired, and no part of it may reach the headers.
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.header("x-injected").empty());
    EXPECT_TRUE(r.header("content-disposition").empty());
  }
}

TEST_F(DemoServerTest, RedirectsToFixedTargetsOnly) {
  start();
  HttpResponse other = get("/redirect/other-host");
  EXPECT_EQ(other.status, 302);
  EXPECT_EQ(other.header("location"), "https://example.com/redirected-from-quenlo");
  HttpResponse loopback = get("/redirect/loopback-ip");
  EXPECT_EQ(loopback.status, 302);
  // The same service and port under another host name, which makes this a change of host for the
  // program without needing a second server.
  EXPECT_EQ(loopback.header("location"),
            "https://127.0.0.1:" + std::to_string(m_server->port()) + "/test/landed.html");
  EXPECT_EQ(get("/redirect/home").header("location"), "/");
  // The last path segment is looked up among fixed names and never used as an address, so a URL in
  // its place is just an unknown name.
  EXPECT_EQ(get("/redirect/https:%2f%2fevil.example").status, 404);
}

TEST_F(DemoServerTest, SecondServiceOnTheSamePortIsRefused) {
  start();
  ServerOptions options;
  options.cert = test_cert();
  options.pages_dir = m_root / "pages";
  // Asks for the port already in use; the default of 0 would simply pick another free one.
  options.port = m_server->port();
  auto second = DemoServer::start(std::move(options));
  ASSERT_FALSE(second) << "two services sharing a port would split the requests between them";
  EXPECT_NE(second.error().find(std::to_string(m_server->port())), std::string::npos);
  // The failed attempt must leave the first service working.
  EXPECT_EQ(get("/").status, 200);
}

// A service stopped as soon as it has started ends, however late its threads get going.
// The loop runs on a thread of its own so that a service that never ends fails the test
// instead of hanging it.
TEST_F(DemoServerTest, StoppedAtOnceItEnds) {
  // Shared ownership, because the detached thread may outlive this test when a service hangs. For
  // the same reason the thread captures copies and not the fixture.
  auto done = std::make_shared<std::atomic<int>>(0);
  const fs::path pages = m_root / "pages";
  std::thread([done, pages] {
    for (int i = 0; i < 100; ++i) {
      ServerOptions options;
      options.cert = test_cert();
      options.pages_dir = pages;
      auto server = DemoServer::start(std::move(options));
      if (!server) {
        *done = -1;  // cannot start at all: fails below at once
        return;
      }
      (*server)->stop();
      // Counted only after stop() has returned, so 100 means that many services ended completely.
      ++*done;
    }
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Ends on success, on the -1 of a failed start, or at the deadline. The deadline is what turns a
  // stop() that never returns into a failed test.
  while (*done >= 0 && *done < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(*done, 100) << "a service stopped at once kept its threads running";
}

TEST_F(DemoServerTest, StartFailsClearlyOnBadSetup) {
  struct Case {
    const char* name;
    fs::path pages;
    std::string start_page;
    CertPair cert;
  };
  // Made for the same host name but with its own key, so the last case fails on the mismatch of
  // key and certificate and on nothing else.
  auto other = make_self_signed("localhost");
  ASSERT_TRUE(other);
  // "../secret.txt" does exist, so that case is refused for where it lies, unlike "nope.html",
  // which is simply missing.
  const Case kCases[] = {
      {"missing pages folder", m_root / "nope", "index.html", test_cert()},
      {"missing start page", m_root / "pages", "nope.html", test_cert()},
      {"start page outside", m_root / "pages", "../secret.txt", test_cert()},
      {"key of another certificate",
       m_root / "pages",
       "index.html",
       {test_cert().cert_pem, other->key_pem}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.cert = c.cert;
    options.pages_dir = c.pages;
    options.start_page = c.start_page;
    auto server = DemoServer::start(std::move(options));
    ASSERT_FALSE(server);
    // The text is left open, but there must be one: the caller has nothing else to tell the user.
    EXPECT_FALSE(server.error().empty());
  }
}

}  // namespace
}  // namespace quenlo::demo

namespace quenlo::demo {
namespace {

// The sign-in kit holds to what a real identity provider and service must: the
// authorisation endpoint answers only under its own host and for the registered redirect,
// a code is exchanged only with the verifier of its challenge, and only once.
TEST_F(DemoServerTest, SignInCodesGoOnlyToTheRegisteredRedirectAndAreExchangedOnce) {
  start();
  // BASE64URL(SHA-256(verifier)) without padding, worked out apart from the server
  // (Python's hashlib and base64).
  const std::string verifier = "dBjftJeZ4CVP-mJ92K9bSNBNbNgzOQ-KX1KuXcV9wKw";
  const std::string challenge = "SDruVyROSEnsrvxzIUsXrOgpwiUX9eya1G5qljh879M";
  const std::string idp = "https://127.0.0.1:" + std::to_string(m_server->port());
  // Takes the redirect already percent-encoded. The state "s%26t" decodes to "s&t"; its ampersand
  // would split the redirect's query if it were not encoded again on the way back.
  auto authorize = [&](const std::string& base, const std::string& redirect) {
    auto response = m_client.send(HttpRequest(
        "GET", base + "/idp/authorize?response_type=code&client_id=quenlo-desktop&redirect_uri=" +
                   redirect + "&state=s%26t&code_challenge=" + challenge +
                   "&code_challenge_method=S256"));
    EXPECT_TRUE(response) << response.error();
    return response ? *response : HttpResponse{};
  };
  // Under the service's own host, and for any other redirect, no code.
  EXPECT_EQ(authorize(url(""), "com.quenlo.desktop%3A%2Fcallback").status, 400);
  // Differs from the registered redirect only by an authority after the scheme, so a comparison of
  // the scheme alone would accept it.
  EXPECT_EQ(authorize(idp, "com.quenlo.desktop%3A%2F%2Fother.example%2Fcallback").status, 400);
  EXPECT_EQ(authorize(idp, "https%3A%2F%2Fother.example%2F").status, 400);

  const HttpResponse granted = authorize(idp, "com.quenlo.desktop%3A%2Fcallback");
  ASSERT_EQ(granted.status, 302);
  const std::string location = granted.header("location");
  const std::string prefix = "com.quenlo.desktop:/callback?code=";
  // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
  // test.
  ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
  const size_t state_at = location.find("&state=");
  ASSERT_NE(state_at, std::string::npos) << location;
  EXPECT_EQ(location.substr(state_at), "&state=s%26t");
  // The code is whatever lies between the prefix and "&state=", the two ends checked above.
  const std::string code = location.substr(prefix.size(), state_at - prefix.size());

  auto exchange = [&](const std::string& with_code, const std::string& with_verifier) {
    return post("/token",
                nlohmann::json{{"code", with_code}, {"code_verifier", with_verifier}}.dump());
  };
  // As long as the real verifier, 43 characters, so it is refused because its hash differs and not
  // because of its length.
  const HttpResponse wrong = exchange(code, std::string(43, 'x'));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("code_verifier does not match"), std::string::npos) << wrong.body;
  EXPECT_EQ(exchange("not-a-code", verifier).status, 400);
  // Succeeds after the attempt with the wrong verifier, which shows that a failed exchange does
  // not use up the code.
  const HttpResponse good = exchange(code, verifier);
  EXPECT_EQ(good.status, 200) << good.body;
  const std::string cookie = good.header("set-cookie");
  EXPECT_EQ(cookie.rfind("demo_session=", 0), 0u) << cookie;
  // The same code and verifier as the exchange that has just succeeded, so the only thing left to
  // refuse is the reuse.
  const HttpResponse again = exchange(code, verifier);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("Authorization grant already used"), std::string::npos) << again.body;

  // The session knows the user; no cookie, no user.
  EXPECT_EQ(get("/whoami").status, 401);
  HttpRequest whoami("GET", "/whoami");
  // A client sends back only the name=value pair, so the attributes from the first semicolon on
  // are cut off.
  whoami.headers = {"Cookie: " + cookie.substr(0, cookie.find(';'))};
  const HttpResponse who = send(whoami);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, R"({"user":"ana"})");
}

}  // namespace
}  // namespace quenlo::demo
