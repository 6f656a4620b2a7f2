// A small blocking HTTPS client for tests: talks to the demo service while trusting only
// the certificate it is given (never with verification turned off).
//
// Threads: an HttpsClient may be used from several threads at once; each request makes
// its own connection. Returned responses are owned by the caller.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quenlo::e2e {

struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string method_, std::string url_, std::string body_ = {})
      : method(std::move(method_)), url(std::move(url_)), body(std::move(body_)) {}

  std::string method = "GET";
  std::string url;
  std::string body;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  std::chrono::milliseconds timeout{15'000};
  // Send the path exactly as written ("/a/../b" stays), to probe a server's path checks.
  bool path_as_is = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Header names in lower case; the last value wins.
  std::map<std::string, std::string> headers;

  std::string header(const std::string& lower_case_name) const {
    auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpsClient {
 public:
  // `ca_pem`: the only certificate trusted; host names are verified against it.
  explicit HttpsClient(std::string ca_pem);

  // An error only when no HTTP answer came (connection, TLS, timeout); any status is a
  // response.
  [[nodiscard]] tl::expected<HttpResponse, std::string> send(const HttpRequest& request) const;
  [[nodiscard]] tl::expected<HttpResponse, std::string> get(const std::string& url) const {
    return send(HttpRequest("GET", url));
  }

 private:
  std::string m_ca_pem;
};

}  // namespace quenlo::e2e
