/*
 * Runs the update check against a real HTTPS server on this machine and compares both the result
 * and the requests the server saw. The CheckTest fixture answers from a table of canned routes and
 * builds checkers that trust its certificate; its handler runs on the server's threads, so routes
 * and records are shared under a mutex. The helpers for version text, placeholders, macOS bundle
 * paths and checker construction are tested without the server. ConnectProxy and ScopedEnv serve
 * the proxy test, which redirects the check through environment variables and looks for the tunnel
 * request.
 */
#include "update/checker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/https_testing.h"
#include "update/bundle.h"

namespace quenlo::update {
namespace {

using nlohmann::json;
using quenlo::testing::HttpsServer;
using quenlo::testing::TempDir;

// Dereferences without a test, so it is only for text known to be a full semantic version.
semver::Version v(const char* text) { return *semver::parse(text); }

// EXPECT is used because an ASSERT cannot return from a function that yields a value. After a
// failure an empty Url comes back, so the broken result is not dereferenced.
url::Url u(const std::string& text) {
  auto parsed = url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : url::Url{};
}

std::string platforms_manifest(const std::string& version, const std::vector<std::string>& keys) {
  json platforms = json::object();
  for (const auto& k : keys) {
    platforms[k] = {{"url", "https://localhost/" + k + ".tar.gz"}, {"signature", "sig-" + k}};
  }
  return json{{"version", version},
              {"notes", "n"},
              {"pub_date", "2024-05-01T12:00:00Z"},
              {"platforms", platforms}}
      .dump();
}

// One HTTPS server whose routes answer with canned status and body, and which records
// every request it saw.
class CheckTest : public ::testing::Test {
 protected:
  struct Route {
    int status = 200;
    std::string body;
  };

  CheckTest() : m_cert(quenlo::testing::make_test_cert(m_dir.path())), m_https(m_cert) {}

  // One handler serves all GET requests and looks the path up in m_routes at request time, so a
  // test may add or change routes while the server is running.
  void SetUp() override {
    m_https.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      std::string target = req.path;
      // Rebuilds the query from the decoded parameters. They are kept sorted by name, so the
      // recorded order can differ from the order sent: "v=1&t=2" is recorded as "t=2&v=1". The
      // final "&" is taken off again.
      if (!req.params.empty()) {
        target += "?";
        for (const auto& [k, val] : req.params) target += k + "=" + val + "&";
        target.pop_back();
      }
      m_seen.push_back(target);
      // Only the headers of the latest request are kept; the targets in m_seen pile up.
      m_accept = req.get_header_value("Accept");
      m_agent = req.get_header_value("User-Agent");
      auto it = m_routes.find(req.path);
      // The request was recorded above, so an unknown path still shows up in seen().
      if (it == m_routes.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      // A 204 answer must not have a body.
      if (res.status != 204) res.set_content(it->second.body, "application/json");
    });
    m_https.start();
  }

  // Replaces an existing route, which lets a table test reuse one path for all its cases.
  void route(const std::string& path, int status, std::string body = {}) {
    std::lock_guard lock(m_mutex);
    m_routes[path] = Route{status, std::move(body)};
  }

  UpdateChecker checker(std::vector<std::string> paths, const char* current = "1.2.0") {
    UpdateChecker c;
    for (const auto& p : paths)
      c.endpoints.push_back(u(p.starts_with("https://") ? p : m_https.url(p)));
    c.current_version = v(current);
    c.os_key = "linux";
    c.arch_key = "x86_64";
    c.installer_key = "app";
    c.request_options.trusted_pem = m_cert.cert_pem;
    c.request_options.trusted_pem_host = "localhost";
    c.request_options.no_proxy = true;
    c.bundle_path = "/opt/quenlo";
    c.pubkey = "cHVia2V5";
    c.require_signed_version = true;
    return c;
  }

  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // recording.
  std::vector<std::string> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

  // The order of the first three members matters: the certificate is written into the folder, and
  // the server is built from the certificate. Members are initialised in the order of declaration.
  TempDir m_dir;
  quenlo::testing::TestCert m_cert;
  HttpsServer m_https;
  std::mutex m_mutex;
  std::map<std::string, Route> m_routes;
  std::vector<std::string> m_seen;
  std::string m_accept, m_agent;
};

// The manifest says "v1.3.0" and the result must read "1.3.0". Both platform keys are offered, so
// URL and signature also prove that the key with the installer kind was used.
TEST_F(CheckTest, NewerReleaseYieldsEveryField) {
  const std::string body = platforms_manifest("v1.3.0", {"linux-x86_64-app", "linux-x86_64"});
  route("/latest.json", 200, body);
  auto c = checker({"/latest.json"});
  c.request_options.headers = {{"X-Extra", "1"}};
  auto r = check_for_update(c);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  const AvailableUpdate& up = **r;
  EXPECT_EQ(up.version.to_string(), "1.3.0");
  EXPECT_EQ(up.current_version.to_string(), "1.2.0");
  EXPECT_EQ(up.notes.value_or(""), "n");
  EXPECT_EQ(up.pub_date.value_or(""), "2024-05-01T12:00:00Z");
  EXPECT_EQ(up.platform_key, "linux-x86_64-app");
  EXPECT_EQ(up.download_url.href(), "https://localhost/linux-x86_64-app.tar.gz");
  EXPECT_EQ(up.signature, "sig-linux-x86_64-app");
  EXPECT_EQ(up.raw_json, json::parse(body));
  EXPECT_EQ(up.bundle_path, "/opt/quenlo");
  EXPECT_EQ(up.pubkey, "cHVia2V5");
  EXPECT_TRUE(up.require_signed_version);
  // Still the one configured header: the Accept added for the request must not leak into the
  // options handed on.
  ASSERT_EQ(up.request_options.headers.size(), 1u);
  EXPECT_EQ(up.request_options.trusted_pem, m_cert.cert_pem);
  EXPECT_EQ(m_accept, "application/json");
  // The running program's version, which a fetcher is told, not the fetcher's build's.
  EXPECT_EQ(m_agent, "quenlo-updater/1.2.0");

  // A configured Accept header is kept as it is.
  c.request_options.headers = {{"Accept", "application/vnd.quenlo+json"}};
  ASSERT_TRUE(check_for_update(c).has_value());
  EXPECT_EQ(m_accept, "application/vnd.quenlo+json");
}

TEST_F(CheckTest, EndpointLoop) {
  route("/204", 204);
  route("/500", 500, "oops");
  route("/404b", 404, "{}");
  route("/good", 200, platforms_manifest("1.3.0", {"linux-x86_64-app"}));
  // Valid JSON without a URL: the manifest is refused, but the next endpoint is still asked.
  route("/malformed", 200, R"({"version": "1.3.0", "signature": "s"})");
  route("/notjson", 200, "<html>not json</html>");
  // The byte 0xE9 followed by a quote is not valid UTF-8, so the body counts as undecodable, not
  // as a bad manifest.
  route("/latin1", 200, "{\"version\": \"1.3.0\", \"notes\": \"caf\xe9\"}");
  // Nothing listens here: a transport failure.
  const std::string refused = "https://localhost:9/latest.json";

  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    bool update;                     // an update is offered
    // A leading "*" names a failure kind. The other texts are compared with the whole message.
    const char* failure;             // nullptr: the check succeeds
    // Shows which endpoints were not reached. The refused address never appears, because its
    // connection does not get to this server.
    std::vector<std::string> asked;  // the paths the server saw, in order
  };
  // A transport failure outlives a later 500 but is cleared by a later manifest. A body that
  // cannot be decoded ends the check at once, even with a good endpoint next in the list.
  const Case cases[] = {
      {"204 stops the loop", {"/204", "/good"}, false, nullptr, {"/204"}},
      {"500 then a manifest", {"/500", "/good"}, true, nullptr, {"/500", "/good"}},
      {"two failing statuses",
       {"/500", "/404b"},
       false,
       "Could not fetch a valid release JSON from the remote",
       {"/500", "/404b"}},
      {"transport failure then a manifest", {refused, "/good"}, true, nullptr, {"/good"}},
      {"transport failure, then a failing status",
       {refused, "/500"},
       false,
       "*transport",
       {"/500"}},
      {"malformed only endpoint",
       {"/malformed"},
       false,
       "the `url` field was not set on the updater response",
       {"/malformed"}},
      {"malformed, then a manifest",
       {"/malformed", "/good"},
       true,
       nullptr,
       {"/malformed", "/good"}},
      {"body not JSON ends the check", {"/notjson", "/good"}, false, "*body", {"/notjson"}},
      {"body not UTF-8 ends the check", {"/latin1", "/good"}, false, "*body", {"/latin1"}},
      {"a manifest stops the loop", {"/good", "/500"}, true, nullptr, {"/good"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock covers only the clearing. Held during the check, it would block the server's
      // handler, and the request could not be answered.
      std::lock_guard lock(m_mutex);
      m_seen.clear();
    }
    auto r = check_for_update(checker(c.endpoints));
    if (c.failure == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->has_value(), c.update);
    } else {
      ASSERT_FALSE(r.has_value());
      std::string want = c.failure;
      // For these two only the kind is compared, since the messages carry details from the layers
      // below.
      if (want == "*transport") {
        EXPECT_EQ(r.error().kind, FailureKind::kTransport) << r.error().message;
      } else if (want == "*body") {
        EXPECT_EQ(r.error().kind, FailureKind::kBody) << r.error().message;
      } else {
        EXPECT_EQ(r.error().message, want);
      }
    }
    EXPECT_EQ(seen(), c.asked);
  }
}

// Each case offers one version to a program running another. "wanted" tells an offered update from
// a successful check without one.
TEST_F(CheckTest, VersionRules) {
  struct Case {
    const char* offered;
    const char* current;
    bool allow_downgrades;
    bool wanted;
    FailureKind failure;  // kInstall: none
  };
  // Build metadata counts, so 1.2.0+2 is an update over 1.2.0+1. A pre-release ranks below its
  // release, so 1.2.0-beta.2 is not offered to 1.2.0. With downgrades allowed only an equal
  // version is turned down. "1.3" has no patch number and spoils the manifest.
  constexpr Case kCases[] = {
      {"1.3.0", "1.2.0", false, true, FailureKind::kInstall},
      {"v1.3.0", "1.2.0", false, true, FailureKind::kInstall},
      {"1.2.0", "1.2.0", false, false, FailureKind::kInstall},
      {"1.1.0", "1.2.0", false, false, FailureKind::kInstall},
      {"1.2.0+2", "1.2.0+1", false, true, FailureKind::kInstall},
      {"1.2.0-beta.2", "1.2.0", false, false, FailureKind::kInstall},
      {"1.1.0", "1.2.0", true, true, FailureKind::kInstall},
      {"1.2.0", "1.2.0", true, false, FailureKind::kInstall},
      {"1.2.0+1", "1.2.0", true, true, FailureKind::kInstall},
      {"1.3", "1.2.0", false, false, FailureKind::kBadManifest},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.offered) + " over " + c.current);
    // Replaces the route of the previous case, so each check sees only its own manifest.
    route("/v.json", 200, platforms_manifest(c.offered, {"linux-x86_64-app"}));
    auto ch = checker({"/v.json"}, c.current);
    ch.allow_downgrades = c.allow_downgrades;
    auto r = check_for_update(ch);
    if (c.failure != FailureKind::kInstall) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.failure);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->has_value(), c.wanted);
  }
}

TEST_F(CheckTest, PlatformChoice) {
  // Lists both keys in the order in which they are tried.
  const std::string fallback_text =
      "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the "
      "response `platforms` object";
  struct Case {
    const char* name;
    std::string manifest;
    const char* key;  // nullptr: the fallback failure
    const char* url;
  };
  // The first case names the plain key first, so the installer key cannot win by its place in the
  // list. The single-package manifest names no platform, yet the result reports the key with the
  // installer kind.
  const Case cases[] = {
      {"both keys: the installer key wins",
       platforms_manifest("1.3.0", {"linux-x86_64", "linux-x86_64-app"}), "linux-x86_64-app",
       "https://localhost/linux-x86_64-app.tar.gz"},
      {"only the key without installer", platforms_manifest("1.3.0", {"linux-x86_64"}),
       "linux-x86_64", "https://localhost/linux-x86_64.tar.gz"},
      {"only another machine's key",
       platforms_manifest("1.3.0", {"darwin-x86_64-app", "linux-aarch64"}), nullptr, nullptr},
      {"single-package shape",
       R"({"version": "1.3.0", "url": "https://localhost/one.tar.gz", "signature": "one"})",
       "linux-x86_64-app", "https://localhost/one.tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route("/p.json", 200, c.manifest);
    auto r = check_for_update(checker({"/p.json"}));
    if (c.key == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, FailureKind::kNoPlatformEntry);
      EXPECT_EQ(r.error().message, fallback_text);
      // Nothing was picked, so there is no key or URL to compare.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->platform_key, c.key);
    EXPECT_EQ((*r)->download_url.href(), c.url);
  }
}

TEST_F(CheckTest, PlaceholdersAreReplacedInPathAndQuery) {
  // The route has no query because lookup goes by path alone. A 204 is enough, since this test is
  // about the request and not about a release.
  route("/linux/x86_64/app/latest.json", 204);
  auto c = checker(
      {m_https.url(
          "/{{target}}/{{arch}}/{{bundle_type}}/latest.json?v={{current_version}}&t={{target}}")},
      "1.2.0+5");
  auto r = check_for_update(c);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Also proves that the path was filled in correctly, as any other path would get a 404 and make
  // the check fail.
  EXPECT_FALSE(r->has_value());  // 204
  // The server decodes %2B back to "+".
  EXPECT_EQ(seen(), std::vector<std::string>{"/linux/x86_64/app/latest.json?t=linux&v=1.2.0+5"});
}

TEST(CheckHelpers, VersionTextAndPlaceholders) {
  EXPECT_EQ(encode_version_text("1.2.0"), "1.2.0");
  EXPECT_EQ(encode_version_text("1.2.0+5"), "1.2.0%2B5");
  // Control bytes, DEL and the two bytes of the accented letter are encoded one by one. Hyphen,
  // dot, tilde, space and slash pass unchanged, so this is not a general URL encoder.
  EXPECT_EQ(encode_version_text(std::string("a\x01\x7f\xc3\xa9-.~ /", 10)), "a%01%7F%C3%A9-.~ /");
  // Encoded forms first, then plain ones; every occurrence.
  EXPECT_EQ(substitute_placeholders(
                "https://h/%7B%7Btarget%7D%7D/{{target}}/{{arch}}?v={{current_version}}"
                "&b=%7B%7Bbundle_type%7D%7D&a=%7B%7Barch%7D%7D&c=%7B%7Bcurrent_version%7D%7D",
                "1.2.0%2B5", "linux", "x86_64", "app"),
            "https://h/linux/linux/x86_64?v=1.2.0%2B5&b=app&a=x86_64&c=1.2.0%2B5");
}

// Covers the macOS path rule first, then the three outcomes of building a checker: no endpoints,
// not a bundle, and a complete checker.
TEST(CheckHelpers, MacBundlePathAndChecker) {
  struct Case {
    const char* exe;
    const char* bundle;  // nullptr: failure
  };
  // A folder ending in Contents/MacOS loses both parts; otherwise the executable's own folder is
  // the bundle. The relative path yields an empty path, which counts as success, while "/" and ""
  // name no executable and fail.
  constexpr Case kCases[] = {
      {"/Applications/Quenlo.app/Contents/MacOS/quenlo", "/Applications/Quenlo.app"},
      {"/opt/quenlo/quenlo", "/opt/quenlo"},
      {"/quenlo", "/"},
      {"/Contents/MacOS/quenlo", "/"},
      {"Contents/MacOS/quenlo", ""},
      {"/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exe);
    auto b = macos_bundle_path(c.exe);
    if (c.bundle == nullptr) {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().message, "Failed to determine updater package extract path.");
    } else {
      ASSERT_TRUE(b.has_value()) << b.error().message;
      EXPECT_EQ(b->string(), c.bundle);
    }
  }

  UpdateSettings empty;
  // This overload has no endpoint test of its own, so the message comes through bundle_to_update.
  // The missing endpoints are reported rather than the state of the folder.
  auto none = build_update_checker(empty, v("1.2.0"), "/opt/quenlo/quenlo");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "Updater does not have any endpoints set.");

  UpdateSettings s;
  s.endpoints.push_back(u("https://localhost/mac/latest.json"));
  s.pubkey = "k";
  s.allow_downgrades = true;
  // The test program's own folder is a build folder, not a bundle: no checker.
  auto off = build_update_checker(s, v("1.2.0"));
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().kind, FailureKind::kUpdatesOff);
  EXPECT_EQ(off.error().message, kNotABundleReason);

  TempDir dir;
  const auto bundle = dir / "Quenlo";
  std::filesystem::create_directories(bundle);
  // The marker leaves "updates" unset, and a checker is expected, so the default must be that the
  // bundle updates itself. Only the marker is written; the executable is never created.
  quenlo::testing::write_file(
      bundle / kBundleMarkerName,
      bundle_marker_text({.version = v("1.2.0"), .platform = bundle_platform_key()}));
  auto c = build_update_checker(s, v("1.2.0"), bundle / "quenlo");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // The system key is spelled out, so this test expects to run on Linux, while the architecture
  // follows the build. The installer kind is "app" because no packaging step has patched the test
  // program.
  EXPECT_EQ(c->os_key, "linux");
  EXPECT_EQ(c->arch_key, arch_key());
  EXPECT_EQ(c->installer_key, "app");
  EXPECT_TRUE(c->allow_downgrades);
  EXPECT_EQ(c->bundle_path, bundle);
  EXPECT_FALSE(c->request_options.accept_invalid_certs);
  EXPECT_FALSE(c->request_options.no_proxy);
}

// A small HTTP CONNECT proxy on loopback: it tunnels each connection to the target and
// records the CONNECT lines it was asked for.
class ConnectProxy {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname reads it back. The
  // thread starts last, when the socket and m_port are ready for it.
  ConnectProxy() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, 8);
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  // The flag and the shutdown make the thread leave its loops. The descriptor is closed only after
  // the join, so its number cannot be reused while the thread still polls it.
  ~ConnectProxy() {
    m_stop = true;
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    close(m_fd);
  }
  int port() const { return m_port; }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  // Serves one connection at a time; others wait in the listen queue. The poll gives up after 100
  // ms so that m_stop is looked at regularly.
  void serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept(m_fd, nullptr, nullptr);
      if (client < 0) continue;
      tunnel(client);
      close(client);
    }
  }
  void tunnel(int client) {
    std::string head;
    char ch;
    // Reads single bytes so as to stop exactly behind the blank line. A larger read could swallow
    // bytes meant for the tunnel. The head is cut off at 8192 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
           read(client, &ch, 1) == 1)
      head += ch;
    std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before the line is examined, so malformed requests are listed too.
      std::lock_guard lock(m_mutex);
      m_requests.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1"
    size_t colon = line.rfind(':');
    // In "CONNECT localhost:8443 HTTP/1.1" the last colon is at 17 and the last space at 22, so
    // the port is the four characters between them.
    size_t space = line.rfind(' ');
    if (!line.starts_with("CONNECT ") || colon == std::string::npos || space <= colon) return;
    int port = std::stoi(line.substr(colon + 1, space - colon - 1));
    // Only the port of the request is used. The connection always goes to loopback, where the test
    // server listens.
    int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(upstream);
      return;
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Leaves out the closing NUL, which would otherwise reach the client as the first byte of the
    // tunnelled stream.
    if (write(client, ok, sizeof ok - 1) < 0) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    // Passes bytes on until one side closes or fails, the proxy is stopped, or neither side sends
    // for five seconds.
    while (!m_stop && poll(fds, 2, 5000) > 0) {
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // 1 - i is the other side of the pair. A write that takes fewer bytes than were read also
        // ends the tunnel, since the rest would be lost.
        if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    close(upstream);
  }

  int m_fd = -1;
  int m_port = 0;
  // Atomic because the destructor sets it while the proxy thread reads it.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied, because the pointer from getenv may become invalid once the variable
  // is changed. A null value removes the variable for the life of the object.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was not set before is removed again instead of being left empty.
  ~ScopedEnv() {
    if (m_old) {
      setenv(m_name, m_old->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST_F(CheckTest, ProxyFromTheEnvironment) {
  route("/latest.json", 200, platforms_manifest("1.3.0", {"linux-x86_64-app"}));
  ConnectProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings are set because programs differ in which one they read. The no_proxy and
  // all_proxy variables are removed, since an exception for localhost on the test machine would
  // bypass the proxy.
  ScopedEnv a("https_proxy", proxy_url.c_str());
  ScopedEnv b("HTTPS_PROXY", proxy_url.c_str());
  ScopedEnv c("no_proxy", nullptr);
  ScopedEnv d("NO_PROXY", nullptr);
  ScopedEnv e("all_proxy", nullptr);
  ScopedEnv f("ALL_PROXY", nullptr);

  auto ch = checker({"/latest.json"});
  ch.request_options.no_proxy = false;  // the program's setting: proxies not disabled
  auto r = check_for_update(ch);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->has_value());
  // The proxy sees just the host and port to connect to; the HTTPS exchange itself runs inside the
  // tunnel.
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT localhost:" + std::to_string(m_https.port()) +
                                     " HTTP/1.1"});

  // With proxies turned off the same check goes direct.
  ch.request_options.no_proxy = true;
  ASSERT_TRUE(check_for_update(ch).has_value());
  // The count stays at one from the first check, so the second did not touch the proxy although
  // the variables are still set.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(CheckTest, SetupFailuresEndTheCheck) {
  route("/good", 200, platforms_manifest("1.3.0", {"linux-x86_64-app"}));
  auto bad_proxy = checker({"/good"});
  bad_proxy.request_options.no_proxy = false;
  // The bracket of the IPv6 address is never closed, so this is no valid proxy URL. It is reported
  // as kClient, which ends the check.
  bad_proxy.request_options.proxy = "http://[::1";
  auto r = check_for_update(bad_proxy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FailureKind::kClient);
  // No request went out, not even directly around the broken proxy.
  EXPECT_TRUE(seen().empty());

  // A placeholder that turns into an unparsable URL ends the check before any request.
  auto bad_url = checker({"https://h{{target}}x/"});
  // The host becomes "ha bx", and a space is not allowed in a host name. The unreplaced endpoint
  // is accepted by u(), so the failure arises only after the replacement.
  bad_url.os_key = "a b";
  auto b = check_for_update(bad_url);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, FailureKind::kBadEndpointUrl);
}

}  // namespace
}  // namespace quenlo::update
