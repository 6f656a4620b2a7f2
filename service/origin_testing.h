// The table of hostile origins (never linked into the program): URLs and serialized
// origins that try to pass for the service's, or that are the service's in a form a
// hand-written comparison would miss. service/origin_test.cpp checks ServiceOrigin against
// it; the page bridge's caller classification, its access table and the desktop
// permissions check that they decide each case as the service origin does.
//
// Threads: constant data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/origin.h"

namespace quenlo::service::testing {

struct OriginCase {
  const char* text;  // a URL or a serialized origin
  bool on_origin;    // ServiceOrigin::contains
  bool on_host;      // ServiceOrigin::is_service_host (false where the text does not parse)
  // The service the case is judged against.
  const char* service_host = "service.example";
  std::optional<uint16_t> service_port = 8443;
};

// A Unicode service host ("bücher.example"), and a look-alike of the service host whose
// first letter is the Cyrillic dze.
inline constexpr char kUnicodeHost[] =
    "b\xc3\xbc"
    "cher.example";
inline constexpr char kUnicodeUpper[] =
    "https://B\xc3\x9c"
    "CHER.example/";
inline constexpr char kCyrillicLookAlike[] =
    "https://\xd1\x95"
    "ervice.example:8443/";
inline constexpr char kIdeographicStop[] =
    "https://service\xe3\x80\x82"
    "example:8443/";

inline constexpr OriginCase kHostileOrigins[] = {
    // The service itself, as a URL and as a serialized origin.
    {"https://service.example:8443/", true, true},
    {"https://service.example:8443/a/b?q=1#frag", true, true},
    {"https://service.example:8443", true, true},
    // Ports: the default port and other ports are other origins; a port written with
    // leading zeros is the same number; an out-of-range port does not parse.
    {"https://service.example/", false, true},
    {"https://service.example:443/", false, true},
    {"https://service.example:8444/", false, true},
    {"https://service.example:08443/", true, true},
    {"https://service.example:65536/", false, false},
    {"https://service.example:8443:8443/", false, false},
    {"https://service.example/", true, true, "service.example", std::nullopt},
    {"https://service.example:443/", true, true, "service.example", std::nullopt},
    {"https://service.example:8443/", false, true, "service.example", std::nullopt},
    // Schemes: the plain-text page and sockets of the same host are other origins.
    {"http://service.example:8443/", false, true},
    {"wss://service.example:8443/", false, true},
    // Trailing and doubled dots are part of the host.
    {"https://service.example.:8443/", false, false},
    {"https://service.example..:8443/", false, false},
    {"https://service.example/", false, false, "service.example.", std::nullopt},
    {"https://service.example.:443/", true, true, "service.example.", std::nullopt},
    // Near misses: subdomains, suffixes and prefixes.
    {"https://sub.service.example:8443/", false, false},
    {"https://service.example.evil.example:8443/", false, false},
    {"https://evilservice.example:8443/", false, false},
    // Case and percent-encoding are undone by the parser.
    {"HTTPS://SERVICE.Example:8443/", true, true},
    {"https://%73ervice.example:8443/", true, true},
    {"https://service%2Eexample:8443/", true, true},
    // IDN: compatibility forms map to the ASCII host; another letter is another host;
    // a Unicode service host and its ASCII form are one origin.
    {"https://\xef\xbd\x93\xef\xbd\x85rvice.example:8443/", true, true},  // fullwidth "se"
    {kIdeographicStop, true, true},
    {"https://s\xc3\xa9rvice.example:8443/", false, false},
    {kCyrillicLookAlike, false, false},
    {"https://xn--bcher-kva.example/", true, true, kUnicodeHost, std::nullopt},
    {kUnicodeUpper, true, true, kUnicodeHost, std::nullopt},
    {"https://bucher.example/", false, false, kUnicodeHost, std::nullopt},
    // User info is no part of an origin; what looks like the host inside it is not the host.
    {"https://user:pass@service.example:8443/", true, true},
    {"https://evil.example@service.example:8443/", true, true},
    {"https://service.example:8443@evil.example/", false, false},
    {"https://service.example@evil.example:8443/", false, false},
    {"https://evil.example\\@service.example:8443/", false, false},
    {"https://evil.example%2F@service.example:8443/", true, true},
    // IPv6 and IPv4 in the forms the parser accepts.
    {"https://[::1]:47503/", true, true, "[::1]", 47503},
    {"https://[0:0:0:0:0:0:0:1]:47503/", true, true, "[::1]", 47503},
    {"https://[::2]:47503/", false, false, "[::1]", 47503},
    {"https://[::ffff:127.0.0.1]:47503/", false, false, "[::1]", 47503},
    {"https://localhost:47503/", false, false, "[::1]", 47503},
    {"https://127.0.0.1:47503/", false, false, "[::1]", 47503},
    {"https://2130706433:47503/", true, true, "127.0.0.1", 47503},
    {"https://0x7f.1:47503/", true, true, "127.0.0.1", 47503},
    {"https://127.0.0.2:47503/", false, false, "127.0.0.1", 47503},
    // Opaque origins, and URLs whose origin would come from an inner URL.
    {"null", false, false},
    {"", false, false},
    {"data:text/html,hi", false, false},
    {"about:blank", false, false},
    {"file:///etc/passwd", false, false},
    {"javascript:alert(1)", false, false},
    {"blob:https://service.example:8443/0b7a7c1e", false, false},
    // Tabs, line feeds and surrounding spaces are dropped before parsing.
    {"https://serv\tice.exa\nmple:8443/", true, true},
    {" https://service.example:8443/ ", true, true},
    {"https:service.example:8443", true, true},
};

// The service a case is judged against.
inline ServiceOrigin service_of(const OriginCase& c) {
  auto origin = ServiceOrigin::create(c.service_host, c.service_port);
  if (!origin) throw std::runtime_error(origin.error());
  return *origin;
}

}  // namespace quenlo::service::testing
