/*
 * Downloads from a local HTTPS server whose handlers serve a signed package whole, altered,
 * chunked, cut short or redirected, then checks the bytes, the hook calls and the kind of failure.
 * The fixture makes the package, key and signature, registers the handlers and only then starts
 * the server. Tests turn a path into an AvailableUpdate with update() and run it through
 * download(), which records the hook calls in a Hooks. Handlers read the fixture's members when a
 * request arrives, so a test can still set the redirect target later. Content-Length parsing and
 * PackageBytes are tested without a server.
 */
#include "update/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/https_testing.h"
#include "update/minisign_testing.h"

namespace quenlo::update {
namespace {

using testing::TempDir;

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : m_cert(quenlo::testing::make_test_cert(m_dir.path())), m_https(m_cert) {}

  void SetUp() override {
    // A package with every byte value, a few hundred KiB so it arrives in many chunks.
    for (int i = 0; i < 300 * 1024; ++i) m_package += static_cast<char>((i * 7919) & 0xff);
    // The signature is made from this file while the handlers serve m_package, so both must hold
    // the same bytes.
    testing::write_file(m_dir / "pkg.tar.gz", m_package);
    m_key = testing::make_key(m_dir, "release");
    m_signature = testing::sign(m_dir, m_key, m_dir / "pkg.tar.gz", "timestamp:1\tversion:1.3.0");
    m_tampered = m_package;
    // XOR with a nonzero value is sure to change the byte and keeps the length, so only the
    // signature check can tell this copy from the real one.
    m_tampered.back() ^= 0x55;

    auto& s = m_https.server();
    s.Get("/pkg", [this](const httplib::Request& req, httplib::Response& res) {
      m_accept = req.get_header_value("Accept");
      res.set_content(m_package, "application/octet-stream");
    });
    s.Get("/tampered", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(m_tampered, "application/octet-stream");
    });
    s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the offset reached so far. The 307200 bytes go out as
      // six pieces of 50000 and one of 7200; the call after that finds the offset at the end and
      // calls done(), which ends the body properly. No Content-Length is sent.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset,
                                                                          httplib::DataSink& sink) {
        if (offset >= m_package.size()) {
          sink.done();
          return true;
        }
        sink.write(m_package.data() + offset, std::min<size_t>(50000, m_package.size() - offset));
        return true;
      });
    });
    // Claims the whole package, sends half, and hangs up.
    s.Get("/lying-length", [this](const httplib::Request&, httplib::Response& res) {
      // Content-Length announces 307200 bytes, the first call sends 153600, and the second returns
      // false, which drops the connection.
      res.set_content_provider(m_package.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(m_package.data(), m_package.size() / 2);
                                 return true;
                               });
    });
    s.Get("/chunked-cut", [this](const httplib::Request&, httplib::Response& res) {
      // Returning false without done() leaves out the closing chunk, which is the client's only
      // sign of a broken body here, since no length was announced.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         sink.write(m_package.data(), 1000);
                                         return true;
                                       });
    });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(m_http_target);
    });
    s.Get("/unnamed-status",
          [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
    m_https.start();
  }

  // The signature always belongs to the intact package, whatever the path serves; that is what
  // makes "/tampered" fail. The certificate is made for the test, so the client must be given it
  // as trusted.
  AvailableUpdate update(const std::string& path) {
    AvailableUpdate u;
    u.version = *semver::parse("1.3.0");
    u.current_version = *semver::parse("1.2.0");
    u.download_url = *url::parse(m_https.url(path));
    u.signature = m_signature;
    u.pubkey = m_key.pubkey_b64;
    u.request_options.trusted_pem = m_cert.cert_pem;
    u.request_options.trusted_pem_host = "localhost";
    u.request_options.no_proxy = true;
    return u;
  }

  struct Hooks {
    size_t received = 0;
    size_t chunks = 0;
    // One entry per chunk, so a total that changed midway would show.
    std::vector<std::optional<uint64_t>> totals;
    int finished = 0;
  };

  // Counts are added to h and never reset, so a test that checks them needs a fresh Hooks for each
  // download. The hooks run inside the call on this thread, so h needs no lock.
  tl::expected<PackageBytes, UpdateFailure> download(const AvailableUpdate& u, Hooks& h) {
    return download_package(
        u,
        [&h](size_t len, std::optional<uint64_t> total) {
          h.received += len;
          ++h.chunks;
          h.totals.push_back(total);
        },
        [&h] { ++h.finished; });
  }

  // The order matters: members are initialised in the order declared, the certificate is made in
  // m_dir, and the server takes the certificate.
  TempDir m_dir;
  quenlo::testing::TestCert m_cert;
  quenlo::testing::HttpsServer m_https;
  std::string m_package, m_tampered, m_signature, m_accept;
  std::string m_http_target;  // where "/to-http" redirects
  testing::MinisignKey m_key;
};

TEST_F(DownloadTest, VerifiedPackageWithHooks) {
  for (const char* path : {"/pkg", "/chunked"}) {
    SCOPED_TRACE(path);
    Hooks h;
    auto r = download(update(path), h);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), m_package);
    EXPECT_EQ(h.received, m_package.size());
    EXPECT_GT(h.chunks, 1u);
    EXPECT_EQ(h.finished, 1);
    std::optional<uint64_t> want_total;
    // The chunked answer has no Content-Length, so its expected total stays empty.
    if (std::string(path) == "/pkg") want_total = m_package.size();
    for (const auto& t : h.totals) EXPECT_EQ(t, want_total);
  }
  // Only "/pkg" records the header, so this is still the value from the first pass of the loop.
  EXPECT_EQ(m_accept, "application/octet-stream");
  // A configured Accept header is kept.
  auto u = update("/pkg");
  u.request_options.headers = {{"Accept", "*/*"}};
  Hooks h;
  ASSERT_TRUE(download(u, h).has_value());
  EXPECT_EQ(m_accept, "*/*");
}

TEST_F(DownloadTest, Failures) {
  struct Case {
    const char* name;
    const char* path;
    std::string signature;  // empty: the good one
    FailureKind kind;
    const char* text;  // nullptr: the client's own message
    bool whole_body;   // the whole package arrived before the failure
  };
  const Case cases[] = {
      {"404", "/gone", "", FailureKind::kDownloadStatus,
       "`Download request failed with status: 404 Not Found`", false},
      {"503", "/teapot", "", FailureKind::kDownloadStatus,
       "`Download request failed with status: 503 Service Unavailable`", false},
      // A code without a reason phrase keeps the space before the (empty) phrase.
      {"599", "/unnamed-status", "", FailureKind::kDownloadStatus,
       "`Download request failed with status: 599 `", false},
      {"last byte changed", "/tampered", "", FailureKind::kSignature,
       "The signature verification failed", true},
      // The signature file's text itself, not its Base64: found out only after the download.
      {"signature not Base64", "/pkg", testing::read_file(m_dir / "pkg.tar.gz.minisig"),
       FailureKind::kBase64, nullptr, true},
      {"Content-Length larger than the body", "/lying-length", "", FailureKind::kBody, nullptr,
       false},
      {"chunked body breaks off", "/chunked-cut", "", FailureKind::kBody, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = update(c.path);
    if (!c.signature.empty()) u.signature = c.signature;
    Hooks h;
    auto r = download(u, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().message, c.text);
    }
    // The finished hook runs after the last chunk but before verification, so a bad signature
    // still counts one call, while a refused status or a broken body counts none.
    EXPECT_EQ(h.finished, c.whole_body ? 1 : 0);
    if (c.whole_body) {
      EXPECT_EQ(h.received, m_package.size());
    }
  }

  // Nothing listens: a transport failure.
  auto u = update("/pkg");
  u.download_url = *url::parse("https://localhost:9/pkg");
  Hooks h;
  auto r = download(u, h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FailureKind::kTransport);
}

// A package URL that is plain http may redirect to another plain-http URL: the download
// is allowed over http and the signature protects it. An https package URL still may not
// be redirected to http.
TEST_F(DownloadTest, HttpPackageUrlMayRedirectToHttp) {
  httplib::Server plain;
  plain.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(m_package, "application/octet-stream");
  });
  plain.Get("/moved",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pkg"); });
  // Binding before the thread starts makes the port known here, and the system picks a free one.
  const int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until stop() is called, so it needs its own thread.
  std::thread thread([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  m_http_target = base + "/pkg";

  auto u = update("/pkg");
  // The redirect is relative, so it stays on the same plain-http server, and the package there
  // matches the signature update() filled in.
  u.download_url = *url::parse(base + "/moved");
  Hooks h;
  auto r = download(u, h);
  EXPECT_TRUE(r.has_value()) << r.error().message;

  // The http target would deliver a valid package, so the failure can come only from refusing the
  // step from https to http.
  auto secure = update("/to-http");
  auto refused = download(secure, h);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FailureKind::kTransport) << refused.error().message;
  // stop() must come before join(), which would otherwise wait forever; destroying a thread still
  // joinable would end the process.
  plain.stop();
  thread.join();
}

TEST(ContentLength, Parsing) {
  struct Case {
    const char* value;
    std::optional<uint64_t> total;
  };
  // The two long numbers are the largest 64-bit value and one more, which must give nothing rather
  // than wrap to 0. The last two rows end in a control character and in bytes outside ASCII.
  const Case cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"12\x7f", std::nullopt},
      {"1\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_content_length(c.value), c.total);
  }
}

TEST(PackageBytesTest, GrowsAndMoves) {
  PackageBytes b;
  std::string expect;
  for (int i = 0; i < 1000; ++i) {
    // Lengths run from 0 to 699 in mixed order: 0, 13, 26, up to 689, then 2. Empty chunks must be
    // accepted too, and the changing fill byte shows data that lands in the wrong place.
    std::string chunk(static_cast<size_t>(i * 13 % 700), static_cast<char>(i));
    ASSERT_TRUE(b.append(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())));
    expect += chunk;
  }
  b.shrink_to_fit();
  PackageBytes moved = std::move(b);
  // PackageBytes promises an empty source after a move, which C++ does not give by itself.
  EXPECT_TRUE(b.empty());
  ASSERT_EQ(moved.size(), expect.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.size()), expect);
}

}  // namespace
}  // namespace quenlo::update
