// A real HTTPS server on loopback for tests (cpp-httplib with OpenSSL), serving on a free
// port with a certificate made at test time, plus a listener that accepts connections
// and never answers.
//
// Threads: the server runs on a thread of its own; handlers run on its worker threads.
// Ownership: the server stops and joins its thread when it goes away.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/testing.h"

namespace quenlo::testing {

class HttpsServer {
 public:
  explicit HttpsServer(const TestCert& cert)
      : m_server(cert.cert_file.c_str(), cert.key_file.c_str()) {
    if (!m_server.is_valid())
      throw std::runtime_error("the test HTTPS server cannot load its certificate");
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("the test HTTPS server cannot bind");
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer() { stop(); }

  httplib::SSLServer& server() { return m_server; }
  int port() const { return m_port; }
  // "https://localhost:<port>" + path.
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(m_port) + path;
  }

  // Call after the routes are set.
  void start() {
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // The socket is bound and listening already, so connections queue until the loop runs.
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (m_thread.joinable()) {
      m_server.stop();
      m_thread.join();
    }
  }

 private:
  httplib::SSLServer m_server;
  int m_port = 0;
  std::thread m_thread;
};

// A loopback port whose connections the kernel accepts into the backlog but nobody
// ever reads or answers: a server that hangs.
class SilentListener {
 public:
  SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_fd, 8) != 0) {
      throw std::runtime_error("cannot make the silent listener");
    }
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() { close(m_fd); }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace quenlo::testing
