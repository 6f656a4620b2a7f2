#include "support/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/base64.h"
#include "support/https_testing.h"

namespace quenlo::http {
namespace {

using quenlo::testing::HttpsServer;
using quenlo::testing::TempDir;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : m_cert(quenlo::testing::make_test_cert(m_dir.path())), m_https(m_cert) {}

  void SetUp() override {
    auto& s = m_https.server();
    s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      m_seen_agent = req.get_header_value("User-Agent");
      m_seen_accept = req.get_header_value("Accept");
      res.set_content("hello body", "text/plain");
    });
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(m_https.url("/hello"));
    });
    s.Get("/redirect-to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(m_plain_port) + "/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    // Announces 1000 bytes, sends 10, then drops the connection.
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write("0123456789", 10);
                                 return true;
                               });
    });
    // A chunked body that breaks off without its final chunk.
    s.Get("/chunked-cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         sink.write("first chunk", 11);
                                         return true;
                                       });
    });
    // Sends the head and a few bytes, then nothing for a minute or until released.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
              sink.write("abc", 3);
              return true;
            }
            for (int i = 0; i < 1200 && !m_release_stall; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
          });
    });
    m_https.start();
    // A plain-http server that really answers, so that a redirect to it which was followed
    // would succeed instead of failing for want of a listener.
    m_plain.Get("/plain", [this](const httplib::Request&, httplib::Response& res) {
      ++m_plain_requests;
      res.set_content("plain body", "text/plain");
    });
    m_plain_port = m_plain.bind_to_any_port("127.0.0.1");
    ASSERT_GT(m_plain_port, 0);
    m_plain_thread = std::thread([this] { m_plain.listen_after_bind(); });
    while (!m_plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    m_release_stall = true;
    m_https.stop();
    m_plain.stop();
    if (m_plain_thread.joinable()) m_plain_thread.join();
  }

  ClientOptions pinned() const {
    ClientOptions o;
    o.user_agent = "quenlo-updater/9.9.9";
    o.trusted_pem = m_cert.cert_pem;
    o.trusted_pem_host = "localhost";
    o.no_proxy = true;
    return o;
  }

  Client make(ClientOptions o) {
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  TempDir m_dir;
  quenlo::testing::TestCert m_cert;
  HttpsServer m_https;
  std::string m_seen_agent, m_seen_accept;
  std::atomic<bool> m_release_stall{false};
  httplib::Server m_plain;
  int m_plain_port = 0;
  std::thread m_plain_thread;
  std::atomic<int> m_plain_requests{0};
};

TEST_F(HttpClientTest, GetThroughThePinnedCertificateSendsAgentAndHeaders) {
  Client client = make(pinned());
  auto r = client.get_all(m_https.url("/hello"), {{"Accept", "application/json"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "hello body");
  EXPECT_EQ(find_header(r->head.headers, "content-type").value_or(""), "text/plain");
  EXPECT_EQ(m_seen_agent, "quenlo-updater/9.9.9");
  EXPECT_EQ(m_seen_accept, "application/json");

  // The same client is reusable, and follows redirects to the final answer.
  auto redirected = client.get_all(m_https.url("/redirect"), {});
  ASSERT_TRUE(redirected.has_value()) << redirected.error().message;
  EXPECT_EQ(redirected->head.status, 200);
  EXPECT_EQ(redirected->body, "hello body");
  EXPECT_EQ(redirected->head.url, m_https.url("/hello"));
}

// Verification never switches off: a certificate is trusted only when it is the pinned
// one for the requested host (or the system store vouches for it).
TEST_F(HttpClientTest, CertificateTrust) {
  TempDir other_dir;
  auto other = quenlo::testing::make_test_cert(other_dir.path(), "other");
  struct Case {
    const char* name;
    std::string pem;
    std::string pem_host;
    bool accept_invalid;
    bool ok;
  };
  const Case cases[] = {
      {"pinned for the host", m_cert.cert_pem, "localhost", false, true},
      {"pinned for every host", m_cert.cert_pem, "", false, true},
      {"system store only", "", "", false, false},
      {"pinned for another host", m_cert.cert_pem, "service.example", false, false},
      {"another certificate pinned", other.cert_pem, "localhost", false, false},
      {"invalid certificates accepted", "", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = pinned();
    o.trusted_pem = c.pem;
    o.trusted_pem_host = c.pem_host;
    o.accept_invalid_certs = c.accept_invalid;
    Client client = make(o);
    auto r = client.get_all(m_https.url("/hello"), {});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().stage, Error::Stage::kTransport) << r.error().message;
    }
  }
}

TEST_F(HttpClientTest, StatusAndHeadHandling) {
  Client client = make(pinned());
  auto missing = client.get_all(m_https.url("/missing"), {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->head.status, 404);

  // A head handler that declines the body stops the request without an error.
  bool saw_data = false;
  Handlers h;
  h.on_head = [](const ResponseHead& head) { return head.status == 200 ? true : false; };
  h.on_data = [&saw_data](std::span<const uint8_t>) -> std::optional<std::string> {
    saw_data = true;
    return std::nullopt;
  };
  auto head = client.get(m_https.url("/missing"), {}, h);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 404);
  EXPECT_FALSE(saw_data);

  // A data handler that gives up fails the request with its own message.
  Handlers refuse;
  refuse.on_data = [](std::span<const uint8_t>) -> std::optional<std::string> { return "too big"; };
  auto refused = client.get(m_https.url("/hello"), {}, refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, Error::Stage::kBody);
  EXPECT_EQ(refused.error().kind, Error::Kind::kRefused);
  EXPECT_EQ(refused.error().message, "too big");

  // A redirect to plain http is not followed, although a server answers there; allowed,
  // the same redirect reaches it.
  auto downgrade = client.get_all(m_https.url("/redirect-to-http"), {});
  ASSERT_FALSE(downgrade.has_value());
  EXPECT_EQ(downgrade.error().stage, Error::Stage::kTransport);
  EXPECT_NE(downgrade.error().message.find("Protocol \"http\""), std::string::npos)
      << downgrade.error().message;
  EXPECT_EQ(m_plain_requests, 0);
  ClientOptions with_http = pinned();
  with_http.allow_http_redirects = true;
  auto followed = make(with_http).get_all(m_https.url("/redirect-to-http"), {});
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->body, "plain body");
  EXPECT_EQ(m_plain_requests, 1);

  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(799), "");
}

TEST_F(HttpClientTest, BodiesThatBreakOffAreBodyFailures) {
  Client client = make(pinned());
  for (const char* path : {"/short", "/chunked-cut"}) {
    SCOPED_TRACE(path);
    auto r = client.get_all(m_https.url(path), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, Error::Stage::kBody) << r.error().message;
    EXPECT_EQ(r.error().kind, Error::Kind::kFailed) << r.error().message;
  }
}

// The size limit has a kind of its own: a resumed download throws its partial file away
// for it, and keeps it for a cut. Both ways of being too large are that kind: announced by
// Content-Length (refused before any body byte), and grown past the limit as it arrived.
TEST_F(HttpClientTest, AnswersPastTheSizeLimitAreTooLarge) {
  struct Case {
    const char* path;
    uint64_t limit;
    bool too_large;
  };
  const Case cases[] = {
      {"/hello", 9, true},          // "hello body": Content-Length 10
      {"/hello", 10, false},        // exactly the limit
      {"/stall", 2, true},          // chunked: the first 3 bytes pass the limit
      {"/chunked-cut", 64, false},  // cut off below the limit: a plain failure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    ClientOptions o = pinned();
    o.max_body_bytes = c.limit;
    size_t delivered = 0;
    Handlers handlers;
    handlers.on_data = [&delivered](std::span<const uint8_t> chunk) -> std::optional<std::string> {
      delivered += chunk.size();
      return std::nullopt;
    };
    auto r = make(o).get(m_https.url(c.path), {}, handlers);
    if (!c.too_large && r) continue;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind == Error::Kind::kTooLarge, c.too_large) << r.error().message;
    if (c.too_large) {
      EXPECT_EQ(r.error().stage, Error::Stage::kBody);
      EXPECT_LE(delivered, c.limit) << "bytes past the limit reached the handler";
    }
  }
}

TEST_F(HttpClientTest, StallGuardEndsSilentTransfers) {
  ClientOptions o = pinned();
  o.stall_timeout = std::chrono::seconds(2);
  Client client = make(o);

  auto stalled = client.get_all(m_https.url("/stall"), {});
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().stage, Error::Stage::kBody) << stalled.error().message;
  EXPECT_EQ(stalled.error().kind, Error::Kind::kTooSlow) << stalled.error().message;
  // The guard ended it, not the server (which holds the connection for a minute).
  EXPECT_NE(stalled.error().message.find("too slow"), std::string::npos) << stalled.error().message;
  m_release_stall = true;

  // A server that takes the connection and never says anything.
  quenlo::testing::SilentListener silent;
  auto hung = client.get_all("https://localhost:" + std::to_string(silent.port()) + "/", {});
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().stage, Error::Stage::kTransport) << hung.error().message;
  EXPECT_EQ(hung.error().kind, Error::Kind::kTooSlow) << hung.error().message;
}

// A proxy that asks every request for credentials: it answers 407 (with a body) and
// closes, and keeps each request head it read.
class AskingProxy {
 public:
  AskingProxy() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 8) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("cannot make the asking proxy");
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(m_mutex);
          m_heads.push_back(head);
        }
        constexpr std::string_view kAnswer =
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nnope!";
        (void)!write(c, kAnswer.data(), kAnswer.size());
        close(c);
      }
    });
  }
  AskingProxy(const AskingProxy&) = delete;
  AskingProxy& operator=(const AskingProxy&) = delete;
  ~AskingProxy() {
    shutdown(m_fd, SHUT_RDWR);
    close(m_fd);
    m_thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::vector<std::string> heads() {
    std::lock_guard lock(m_mutex);
    return m_heads;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_heads;
};

// The system's answer is tried in order: a proxy that does not connect or that refuses
// the request (407, for a tunnel or a plain request) is passed over without the caller
// seeing its answer; the last one's failure is the request's, with no password in it.
TEST_F(HttpClientTest, SystemProxiesAreTriedInOrder) {
  AskingProxy asking;
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(quenlo::testing::SilentListener().port());
  const std::string plain = "http://127.0.0.1:" + std::to_string(m_plain_port) + "/plain";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> answer;
    long status;       // 0: the request fails
    const char* says;  // in the failure's message
    size_t asked;      // requests the asking proxy saw
  };
  const std::string with_password = "http://quenlo:pa55-w0rd-x@" + asking.url().substr(7);
  const Case cases[] = {
      {"a dead proxy, then direct", m_https.url("/hello"), {dead, "direct://"}, 200, "", 0},
      {"a tunnel refused, then direct",
       m_https.url("/hello"),
       {asking.url(), "direct://"},
       200,
       "",
       1},
      {"a plain request refused, then direct", plain, {asking.url(), "direct://"}, 200, "", 1},
      {"only a refusing proxy",
       m_https.url("/hello"),
       {asking.url()},
       0,
       "CONNECT tunnel failed, response 407",
       1},
      {"only a refusing proxy, plain", plain, {asking.url()}, 0, "answered 407", 1},
      {"credentials the proxy does not take",
       m_https.url("/hello"),
       {with_password},
       0,
       "response 407",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = asking.heads().size();
    ClientOptions o = pinned();
    o.no_proxy = false;
    std::vector<std::string> asked_for;
    o.system_proxies =
        [&](std::string_view url) -> tl::expected<std::vector<std::string>, std::string> {
      asked_for.emplace_back(url);
      return c.answer;
    };
    Client client = make(std::move(o));
    std::vector<long> seen;
    Handlers handlers;
    handlers.on_head = [&](const ResponseHead& head) {
      seen.push_back(head.status);
      return true;
    };
    auto r = client.get(c.url, {}, handlers);
    EXPECT_EQ(asked_for, std::vector<std::string>{c.url});
    EXPECT_EQ(asking.heads().size() - before, c.asked);
    if (c.status != 0) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(seen, std::vector<long>{c.status});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().stage, Error::Stage::kTransport);
      EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().message.find("pa55-w0rd-x"), std::string::npos) << r.error().message;
      EXPECT_TRUE(seen.empty());
    }
  }
  // The credentials went to the proxy, as Basic authentication, and only there.
  const auto heads = asking.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_NE(heads.back().find("Proxy-Authorization: Basic " + base64::encode("quenlo:pa55-w0rd-x")),
            std::string::npos)
      << heads.back();
}

TEST(HttpClientSetup, BadProxyAndBadUrls) {
  ClientOptions o;
  o.proxy = "http://[broken";
  auto bad = Client::create(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().stage, Error::Stage::kSetup);

  ClientOptions plain;
  plain.no_proxy = true;
  auto client = Client::create(plain);
  ASSERT_TRUE(client.has_value());
  auto r = client->get_all("gopher://localhost/", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, Error::Stage::kSetup);
  // Nothing listens on port 9 of loopback: a connection failure, not a body failure.
  auto refused = client->get_all("https://127.0.0.1:9/", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, Error::Stage::kTransport);
  EXPECT_EQ(refused.error().kind, Error::Kind::kFailed);
}

}  // namespace
}  // namespace quenlo::http
