// Which proxies a request goes through, in the order they are tried: none when proxies
// are turned off, the configured proxy for every scheme, or what the system's proxy
// settings say for the URL (the desktop's settings, a PAC file, the proxy variables),
// asked through a lookup the caller provides. Without a lookup, libcurl reads the proxy
// environment variables itself.
//
// Credentials: a proxy URL may carry user and password (user:pass@host); they are taken
// out of the URL here and given to libcurl on their own, so that no error text or log
// line that names the proxy ever holds them.
//
// Threads: pure functions; the lookup runs on the calling thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quenlo::http {

// The system's answer for one URL: proxy URLs in order of preference, "direct://" for a
// direct connection; or a message saying why there is no answer (a PAC file that does not
// load, a lookup that took too long).
using ProxyLookup =
    std::function<tl::expected<std::vector<std::string>, std::string>(std::string_view url)>;

// One way to reach the server.
struct ProxyRoute {
  std::string url;  // the proxy, without credentials, in libcurl's form; empty: direct
  std::string user;
  std::string password;
  bool has_credentials = false;

  bool direct() const { return url.empty(); }
  bool operator==(const ProxyRoute&) const = default;
};

// A proxy URL split into its credentials and the rest, with its scheme mapped to what
// libcurl speaks (GIO's "socks5" lets the proxy resolve the name, which is libcurl's
// "socks5h"); nullopt when it does not parse or names a scheme libcurl cannot use.
std::optional<ProxyRoute> proxy_route(std::string_view proxy_url);

// The routes for `url`, tried in order until one connects: { direct } when `disabled`;
// { the configured proxy } when one is configured (a proxy that does not parse is an
// error); else, with a lookup, its answer with what libcurl cannot use left out (an answer
// with nothing usable, or a failed lookup, is an error: never a direct connection the
// settings did not ask for); else nullopt: libcurl's own reading of the environment.
// Error texts never hold credentials.
tl::expected<std::optional<std::vector<ProxyRoute>>, std::string> proxy_routes(
    bool disabled, const std::optional<std::string>& configured, const ProxyLookup& lookup,
    std::string_view url);

// `url` with any user and password replaced by "***", for messages.
std::string without_credentials(std::string_view url);

}  // namespace quenlo::http
