#include "support/http_proxy.h"

#include <curl/curl.h>

#include <memory>

#include "support/ascii.h"

namespace quenlo::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The part `what` of `u`, URL-decoded when `decode`; nullopt when it is not there.
std::optional<std::string> part(CURLU* u, CURLUPart what, bool decode = false) {
  char* text = nullptr;
  if (curl_url_get(u, what, &text, decode ? CURLU_URLDECODE : 0) != CURLUE_OK || text == nullptr)
    return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The scheme libcurl uses for a proxy `scheme` (lower case); empty when it has none.
// `system` names are GIO's: its "socks5" and "socks" send the host name to the proxy.
std::string curl_scheme(std::string_view scheme, bool system) {
  if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
      scheme == "socks5h")
    return std::string(scheme);
  if (scheme == "socks5") return system ? "socks5h" : "socks5";
  if (scheme == "socks" && system) return "socks5h";
  return {};
}

std::optional<ProxyRoute> route(std::string_view proxy_url, bool system) {
  if (proxy_url == "direct://") return ProxyRoute{};
  Url u(curl_url());
  if (!u || proxy_url.empty()) return std::nullopt;
  const std::string text(proxy_url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  for (char& c : *scheme) c = ascii::to_lower(c);
  const std::string mapped = curl_scheme(*scheme, system);
  if (mapped.empty()) return std::nullopt;
  ProxyRoute r;
  auto user = part(u.get(), CURLUPART_USER, true);
  auto password = part(u.get(), CURLUPART_PASSWORD, true);
  r.has_credentials = user.has_value() || password.has_value();
  r.user = user.value_or("");
  r.password = password.value_or("");
  if (curl_url_set(u.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_SCHEME, mapped.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK)
    return std::nullopt;
  auto rest = part(u.get(), CURLUPART_URL);
  if (!rest) return std::nullopt;
  r.url = std::move(*rest);
  return r;
}

}  // namespace

std::optional<ProxyRoute> proxy_route(std::string_view proxy_url) { return route(proxy_url, true); }

std::string without_credentials(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, authority_end == std::string_view::npos ? url.npos : authority_end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

tl::expected<std::optional<std::vector<ProxyRoute>>, std::string> proxy_routes(
    bool disabled, const std::optional<std::string>& configured, const ProxyLookup& lookup,
    std::string_view url) {
  using Routes = std::vector<ProxyRoute>;
  if (disabled) return Routes{ProxyRoute{}};
  if (configured) {
    auto r = route(*configured, false);
    if (!r || r->direct()) {
      return tl::unexpected("builder error: invalid proxy URL `" +
                            without_credentials(*configured) + "`");
    }
    return Routes{std::move(*r)};
  }
  if (!lookup) return std::nullopt;
  auto answer = lookup(url);
  if (!answer) {
    return tl::unexpected("the system's proxy settings give no answer for " +
                          without_credentials(url) + ": " + answer.error());
  }
  Routes routes;
  std::string skipped;
  for (const auto& proxy : *answer) {
    auto r = route(proxy, true);
    if (!r) {
      skipped += (skipped.empty() ? "" : ", ") + without_credentials(proxy);
      continue;
    }
    bool seen = false;
    for (const auto& earlier : routes) seen = seen || earlier == *r;
    if (!seen) routes.push_back(std::move(*r));
  }
  if (routes.empty()) {
    return tl::unexpected("the system's proxy settings name no proxy this client can use for " +
                          without_credentials(url) +
                          (skipped.empty() ? std::string(" (an empty answer)") : ": " + skipped));
  }
  return std::optional<Routes>(std::move(routes));
}

}  // namespace quenlo::http
