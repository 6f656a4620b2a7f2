#include "service/origin.h"

#include <algorithm>
#include <utility>

namespace quenlo::service {

tl::expected<ServiceOrigin, std::string> ServiceOrigin::create(std::string_view host,
                                                               std::optional<uint16_t> port) {
  const std::string quoted = "\"" + std::string(host) + "\"";
  // The parser would drop tabs and line feeds and read the rest: a host setting that holds
  // them is a mistake, not a host.
  const bool controls = std::any_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (host.empty() || controls) {
    return tl::unexpected("the service host " + quoted + " is not a host");
  }
  // A colon outside an IPv6 literal starts a port, even one the parser then drops (":443").
  const bool ipv6 = host.front() == '[' && host.back() == ']';
  if (!ipv6 && host.find(':') != std::string_view::npos) {
    return tl::unexpected("the service host " + quoted + " names a port");
  }
  if (port == 0) {
    return tl::unexpected(std::string("the service port 0 is not a port"));
  }
  const auto parsed = url::parse("https://" + std::string(host) + "/");
  if (!parsed) {
    return tl::unexpected("the service host " + quoted +
                          " does not parse: " + parsed.error().message);
  }
  // Anything beyond a bare host ("a.example/x", "user@a.example", "a.example?q") changes
  // what the setting means; such a setting names no host.
  if (parsed->href() != "https://" + parsed->host() + "/") {
    return tl::unexpected("the service host " + quoted + " is more than a host");
  }

  ServiceOrigin origin;
  origin.m_host = parsed->host();
  std::string root = "https://" + origin.m_host;
  if (port && *port != 443) {
    root += ':' + std::to_string(*port);
  }
  root += '/';
  auto rooted = url::parse(root);
  if (!rooted) {  // a parsed host with a port in range always parses again
    return tl::unexpected("the service's root " + root + " does not parse");
  }
  origin.m_port = rooted->port_number();
  origin.m_serialized = rooted->origin();
  origin.m_root = std::move(*rooted);
  return origin;
}

bool ServiceOrigin::contains(const url::Url& url) const {
  return !empty() && url.scheme() == "https" && url.host_serialized() == m_host &&
         url.port_number() == m_port;
}

bool ServiceOrigin::contains(std::string_view text) const {
  const auto parsed = url::parse(text);
  return parsed && contains(*parsed);
}

bool ServiceOrigin::is_service_host(const url::Url& url) const {
  return !empty() && url.host_serialized() == m_host;
}

}  // namespace quenlo::service
