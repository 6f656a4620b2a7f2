// Whole update runs against a real loopback server that misbehaves on purpose: a manifest
// or package far over its limit, announced or not, an endless body and a slow drip. Each
// run must fail on its own within its limits, and the next run must start afresh.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"
#include "update/bundle.h"
#include "update/download.h"
#include "update/minisign_testing.h"
#include "update/routine.h"
#include "update/settings.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;

// A plain-http server on 127.0.0.1 that hands each connection's socket and request path to
// a handler on a thread of its own. Stopping it shuts every socket, so a handler that
// writes or waits forever ends too.
class RawServer {
 public:
  // Writes to the client; false once the client is gone or the server stops.
  using Handler = std::function<void(RawServer& server, int fd, const std::string& path)>;

  explicit RawServer(Handler handler) : m_handler(std::move(handler)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(m_listen, 16), 0);
    socklen_t length = sizeof address;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_accepter = std::thread([this] { accept_loop(); });
  }
  ~RawServer() { stop(); }

  void stop() {
    if (m_stopping.exchange(true)) return;
    shutdown(m_listen, SHUT_RDWR);
    m_accepter.join();
    close(m_listen);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_mutex);
      for (int fd : m_clients) shutdown(fd, SHUT_RDWR);
      threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  bool stopping() const { return m_stopping; }
  int requests(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_requests[path];
  }

  bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
      if (m_stopping) return false;
      const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(m_mutex);
      if (m_stopping) {
        close(fd);
        return;
      }
      m_clients.push_back(fd);
      m_threads.emplace_back([this, fd] {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        const size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        {
          std::lock_guard inner(m_mutex);
          ++m_requests[path];
        }
        m_handler(*this, fd, path);
        shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler m_handler;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_accepter;
  std::mutex m_mutex;
  std::vector<int> m_clients;
  std::vector<std::thread> m_threads;
  std::map<std::string, int> m_requests;
};

constexpr uint64_t kManifestLimit = 64 * 1024;
constexpr uint64_t kPackageLimit = 256 * 1024;
constexpr uint64_t kMinRate = 4000;  // bytes per second
constexpr auto kGrace = 1500ms;

// The misbehaviours, by path. Each writes until the client hangs up.
void misbehave(RawServer& server, int fd, const std::string& path) {
  const auto head = [&](std::string extra) {
    return server.send_text(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n" + extra + "\r\n");
  };
  const auto endless = [&] {
    const std::string block(16 * 1024, 'x');
    while (server.send_text(fd, block)) {
    }
  };
  // Waits, sending nothing, until the client hangs up or the server stops.
  const auto hold = [&] {
    while (!server.stopping()) {
      char byte;
      const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto drip = [&](std::string_view text) {
    for (size_t i = 0;; i = (i + 1) % text.size()) {
      if (!server.send_text(fd, text.substr(i, 1))) return;
      std::this_thread::sleep_for(100ms);
    }
  };
  if (path == "/manifest-too-long" || path == "/package-too-long") {
    // Finite, but four times the limit, without a length.
    const uint64_t size = 4 * (path == "/manifest-too-long" ? kManifestLimit : kPackageLimit);
    if (head("Content-Type: application/json\r\n"))
      (void)server.send_text(
          fd, "{\"version\":\"1.3.0\",\"notes\":\"" + std::string(size, 'n') + "\"}");
  } else if (path == "/manifest-huge-length" || path == "/package-huge-length") {
    // Announces a terabyte and then sends nothing: only the head can be judged.
    if (head("Content-Length: 1000000000000\r\n")) hold();
  } else if (path == "/manifest-endless" || path == "/package-endless") {
    if (head("")) endless();
  } else if (path == "/manifest-drip") {
    // The head itself arrives one byte every 100 ms, forever.
    drip("HTTP/1.1 200 OK\r\nX-Slow: ");
  } else if (path == "/package-drip") {
    if (head("")) drip("package bytes ");
  }
}

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bundle = m_dir / "Quenlo";
    fs::create_directories(m_bundle);
    write_file(m_bundle / "quenlo", "build 1.2.0");
    write_file(m_bundle / kBundleMarkerName,
               bundle_marker_text(
                   {.version = *semver::parse("1.2.0"), .platform = bundle_platform_key()}));
  }

  UpdateEnvironment environment(const std::string& endpoint) {
    UpdateEnvironment env;
    env.settings = read_update_settings({{"endpoints", {endpoint}},
                                         {"pubkey", testing::dev_key().pubkey_b64},
                                         {"dangerousInsecureTransportProtocol", true}});
    env.package_version = *semver::parse("1.2.0");
    env.executable = m_bundle / "quenlo";
    env.configure_checker = [](UpdateChecker& checker) {
      checker.request_options.no_proxy = true;
      checker.request_options.max_manifest_bytes = kManifestLimit;
      checker.request_options.max_package_bytes = kPackageLimit;
      checker.request_options.min_average_rate = kMinRate;
      checker.request_options.rate_grace = kGrace;
    };
    env.ask = [](const DialogRequest&) { return false; };
    env.restart = [] {};
    return env;
  }

  TempDir m_dir;
  fs::path m_bundle;
};

TEST_F(HostileServerTest, EachRunFailsWithinItsLimitsAndTheNextRunStartsAfresh) {
  // The manifests that lead to the hostile packages are served well.
  RawServer server([](RawServer& s, int fd, const std::string& path) {
    const std::string prefix = "/manifest-for";
    if (path.rfind(prefix, 0) == 0) {
      const std::string body = nlohmann::json{
          {"version", "1.3.0"},
          {"platforms",
           {{"linux-x86_64-app",
             {{"url", s.url("/package" + path.substr(prefix.size()))},
              {"signature",
               "c2ln"}}}}}}.dump();
      (void)s.send_text(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    misbehave(s, fd, path);
  });

  struct Case {
    const char* name;
    const char* endpoint;  // the manifest's path
    const char* hostile;   // the path that misbehaves
    FailureKind kind;
    const char* text;  // a part of the failure's message
  };
  const Case cases[] = {
      {"manifest over the limit", "/manifest-too-long", "/manifest-too-long", FailureKind::kBody,
       "longer than the 65536 bytes allowed"},
      {"manifest announcing a terabyte", "/manifest-huge-length", "/manifest-huge-length",
       FailureKind::kBody, "1000000000000 bytes long, more than the 65536 bytes allowed"},
      {"endless manifest", "/manifest-endless", "/manifest-endless", FailureKind::kBody,
       "longer than the 65536 bytes allowed"},
      {"manifest head dripping", "/manifest-drip", "/manifest-drip", FailureKind::kTransport,
       "bytes per second required"},
      {"package over the limit", "/manifest-for-too-long", "/package-too-long", FailureKind::kBody,
       "longer than the 262144 bytes allowed"},
      {"package announcing a terabyte", "/manifest-for-huge-length", "/package-huge-length",
       FailureKind::kBody, "1000000000000 bytes long, more than the 262144 bytes allowed"},
      {"endless package", "/manifest-for-endless", "/package-endless", FailureKind::kBody,
       "longer than the 262144 bytes allowed"},
      {"package body dripping", "/manifest-for-drip", "/package-drip", FailureKind::kBody,
       "bytes per second required"},
  };
  // The package held in memory, and written to a partial file as the program does.
  int made = 0;
  for (const bool to_disk : {false, true}) {
    SCOPED_TRACE(to_disk ? "package written to disk" : "package in memory");
    ++made;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      UpdateEnvironment env = environment(server.url(c.endpoint));
      // The path's name under the test's own folder: joined as it is, the absolute path
      // would replace the folder (one download folder at "/" for every run on the machine).
      const fs::path folder = m_dir / "cache" / fs::path(c.hostile).relative_path();
      if (to_disk) env.download_folder = folder;
      // Two runs in a row, as the update thread makes them: the first one's failure must not
      // keep the second from running.
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto outcome = std::async(std::launch::async, [&env] { return run_update(env); });
        // Far beyond what the limits allow; a run still going then would go on for ever.
        if (outcome.wait_for(60s) != std::future_status::ready) {
          ADD_FAILURE() << "the run did not end";
          server.stop();
          return;
        }
        auto result = outcome.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_NE(result.error().message.find(c.text), std::string::npos) << result.error().message;
        EXPECT_EQ(server.requests(c.hostile), run + (made - 1) * 2);
        // Nothing over the limit is kept on disk.
        std::error_code ec;
        const auto kept = fs::file_size(folder / kPartialFileName, ec);
        if (!ec) {
          EXPECT_LE(kept, kPackageLimit);
        }
      }
      EXPECT_EQ(quenlo::testing::read_file(m_bundle / "quenlo"), "build 1.2.0");
    }
  }
}

}  // namespace
}  // namespace quenlo::update
