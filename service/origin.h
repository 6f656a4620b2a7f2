// The web service's origin, and the one place that decides whether a page, a caller or a
// permission request is the service's. Start-up builds it once from the configured host
// and port (app/config.h); the navigation policy, the page bridge and the desktop
// permissions each ask it instead of comparing hosts themselves.
//
// The origin is scheme "https", the service host as the URL parser serializes it (lower
// case, IDNA to ASCII, IPv4 in dotted form) and the port (none for 443). A URL is on it
// when the parser finds that scheme, host and port in it; user info plays no part (it is
// not part of an origin), and a URL whose origin is opaque (data:, about:, file:, "null")
// or comes from an inner URL (blob:) never is.
//
// Threads: a ServiceOrigin is an immutable value; any thread.
// Ownership: a value; the strings and URL it returns live as long as it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/url.h"

namespace quenlo::service {

class ServiceOrigin {
 public:
  // No service: nothing is on it (its host is empty).
  ServiceOrigin() = default;

  // The origin of the service at `host` and `port` (none: the default HTTPS port). Fails,
  // saying why, when `host` is not a bare host the URL parser accepts: empty, control
  // characters, anything it reads as a path, user info or a port ("a.example/x",
  // "user@a.example", "a.example:8443"), or a host it rejects ("bad host"); and for port 0.
  static tl::expected<ServiceOrigin, std::string> create(std::string_view host,
                                                         std::optional<uint16_t> port);

  bool empty() const { return m_host.empty(); }
  // The host as URLs carry it: "service.example", "xn--bcher-kva.example", "127.0.0.1".
  const std::string& host() const { return m_host; }
  // The port; none for 443.
  std::optional<uint16_t> port() const { return m_port; }
  // "https://service.example:8443" (the serialized origin); empty for no service.
  const std::string& serialized() const { return m_serialized; }
  // The service's root, "https://service.example:8443/", parsed. Only for a non-empty origin.
  const url::Url& root() const { return *m_root; }

  // True when `url` is on the service's origin: scheme "https", the service's host and
  // the service's port.
  bool contains(const url::Url& url) const;
  // The same for text: a URL or a serialized origin ("https://service.example:8443").
  // Text the URL parser rejects, and the opaque origin "null", never are.
  bool contains(std::string_view text) const;

  // The weaker question of which pages stay in the window: the URL's host is the
  // service's, byte for byte, whatever its scheme or port ("http://service.example:80/"
  // too). Only asked of http and https URLs; a URL without a host never is.
  bool is_service_host(const url::Url& url) const;

 private:
  std::string m_host;
  std::optional<uint16_t> m_port;
  std::string m_serialized;
  std::optional<url::Url> m_root;
};

}  // namespace quenlo::service
