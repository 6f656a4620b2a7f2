// The HTTPS client of the update chain (libcurl): GET with streamed bodies, a fixed
// User-Agent, certificate and host-name checking, proxies (none, a given one, or the
// system's for each URL: support/http_proxy.h), redirects followed, and a stall guard that abandons
// a transfer which receives nothing for a while.
//
// TLS is always verified against a trust store: the system CA store, or, when
// `trusted_pem` is set, exactly the certificates in it (for requests to
// `trusted_pem_host`). Only the explicit `accept_invalid_*` options relax checking.
//
// Threads: a Client belongs to one thread at a time; separate Clients may run on
// separate threads. Callbacks run on the calling thread, inside get().
// Ownership: the Client owns its libcurl handle; callbacks' views live only during the
// call that receives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/http_proxy.h"

namespace quenlo::http {

struct Header {
  std::string name;
  std::string value;
};

// The value of the first header named `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

struct ClientOptions {
  std::string user_agent;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // A limit on each whole request; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // Proxy choice: `no_proxy` turns proxies off entirely; otherwise `proxy` (a URL) is
  // used for every scheme; otherwise `system_proxies` says which proxies serve each URL,
  // tried in order until one can be used; without it, the usual proxy environment
  // variables apply (libcurl reads them).
  bool no_proxy = false;
  std::optional<std::string> proxy;
  ProxyLookup system_proxies;
  // When not empty, the PEM certificates that are the only trust anchors for requests
  // whose host is `trusted_pem_host` (every request when that is empty).
  std::string trusted_pem;
  std::string trusted_pem_host;
  // Redirects may lead to plain http only when this is set; https is always allowed.
  bool allow_http_redirects = false;
  // A transfer (or a connection attempt) that receives nothing for this long fails.
  std::chrono::seconds stall_timeout{120};
  // The most body bytes a 2xx answer may have: a larger Content-Length is refused as soon
  // as the head has arrived, before any body byte is taken, and a body that grows past
  // the limit is abandoned there (kBody). None when not set.
  std::optional<uint64_t> max_body_bytes;
  // Once `rate_grace` has passed, a request (head and body, redirects included) that has
  // received fewer than `min_average_rate` bytes per second since it started fails, so
  // a server that drips a few bytes now and then cannot hold the caller for long. 0 turns
  // the check off.
  uint64_t min_average_rate = 0;
  std::chrono::milliseconds rate_grace{60000};
};

// A failed request: where it failed, why, and a message for people. Callers branch on
// the stage and the kind, never on the message.
struct Error {
  enum class Stage {
    kSetup,      // the client or the request could not be set up (bad proxy, bad URL)
    kTransport,  // no response head arrived: DNS, connect, TLS, protocol, stall
    kBody,       // the head arrived but the body broke off (or a handler gave up)
  };
  enum class Kind {
    kFailed,    // the request could not be made or completed (set-up, network, TLS, a cut)
    kTooLarge,  // the answer is longer than max_body_bytes, as announced or as it arrived
    kTooSlow,   // the stall guard, the average-rate check or the timeout gave up on it
    kRefused,   // a body handler refused a chunk (the message is the handler's) or failed
  };
  Stage stage = Stage::kTransport;
  Kind kind = Kind::kFailed;
  std::string message;
};

struct ResponseHead {
  long status = 0;
  std::vector<Header> headers;  // of the final response, after redirects
  std::string url;              // the URL that answered, after redirects
};

struct Handlers {
  // Called once with the final response head, before any body byte. Returning false
  // ends the request there: get() returns the head and reads no body.
  std::function<bool(const ResponseHead&)> on_head;
  // Called for each body chunk as it arrives. Returning a message fails the request with
  // a kBody error carrying that message.
  std::function<std::optional<std::string>(std::span<const uint8_t>)> on_data;
};

class Client {
 public:
  static tl::expected<Client, Error> create(ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GET `url` with `headers` (a User-Agent here replaces the client's). On success the
  // final head is returned; the body went to the handlers.
  tl::expected<ResponseHead, Error> get(std::string_view url, const std::vector<Header>& headers,
                                        Handlers& handlers);

  // GET and read the whole body into memory.
  struct Response {
    ResponseHead head;
    std::string body;
  };
  tl::expected<Response, Error> get_all(std::string_view url, const std::vector<Header>& headers);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  // One try of get() through `route` (libcurl's own proxy choice when null); `unusable`
  // tells that the route could not be used (the proxy did not connect, or refused the
  // request) before any answer from the server, so the next route may be tried.
  tl::expected<ResponseHead, Error> attempt(std::string_view url,
                                            const std::vector<Header>& headers, Handlers& handlers,
                                            const ProxyRoute* route, bool& unusable);
  std::unique_ptr<Impl> m_impl;
};

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or "" for a
// code without one.
std::string_view reason_phrase(long status);

}  // namespace quenlo::http
