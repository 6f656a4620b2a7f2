#include "support/http_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::http {
namespace {

using Answer = tl::expected<std::vector<std::string>, std::string>;

// A stand-in for the desktop's resolver: one fixed answer, and a record of what it was
// asked.
struct StandIn {
  Answer answer;
  std::vector<std::string> asked;
  ProxyLookup lookup() {
    return [this](std::string_view url) {
      asked.emplace_back(url);
      return answer;
    };
  }
};

constexpr char kUrl[] = "https://updates.example/latest.json";

// The order of the choices: proxies off, then the configured proxy, then the system's.
TEST(ProxyRoutes, TheChoicesKeepTheirOrder) {
  struct Case {
    const char* name;
    bool disabled;
    std::optional<std::string> configured;
    bool with_lookup;
    std::vector<std::string> system;                 // the stand-in's answer
    std::optional<std::vector<std::string>> routes;  // nullopt: libcurl reads the environment
    bool asks_the_system;
  };
  const Case cases[] = {
      {"off wins over a configured proxy",
       true,
       "http://proxy.example:3128",
       true,
       {"http://other.example:1"},
       std::vector<std::string>{""},
       false},
      {"off wins over the system",
       true,
       std::nullopt,
       true,
       {"http://other.example:1"},
       std::vector<std::string>{""},
       false},
      {"configured wins over the system",
       false,
       "http://proxy.example:3128",
       true,
       {"direct://"},
       std::vector<std::string>{"http://proxy.example:3128/"},
       false},
      {"a configured socks5 stays libcurl's socks5",
       false,
       "socks5://proxy.example:1080",
       true,
       {},
       std::vector<std::string>{"socks5://proxy.example:1080/"},
       false},
      {"the system's list in order",
       false,
       std::nullopt,
       true,
       {"http://a.example:8080", "https://b.example:8443", "direct://"},
       std::vector<std::string>{"http://a.example:8080/", "https://b.example:8443/", ""},
       true},
      {"GIO's socks names let the proxy resolve the host",
       false,
       std::nullopt,
       true,
       {"socks5://s.example:1080", "socks4a://s.example:1080", "socks4://s.example:1080"},
       std::vector<std::string>{"socks5h://s.example:1080/", "socks4a://s.example:1080/",
                                "socks4://s.example:1080/"},
       true},
      {"what libcurl cannot use is skipped, not the rest",
       false,
       std::nullopt,
       true,
       {"ftp://f.example:21", "gopher://g.example", "not a url", "HTTP://C.example:3128"},
       std::vector<std::string>{"http://C.example:3128/"},
       true},
      {"a repeated proxy is tried once",
       false,
       std::nullopt,
       true,
       {"http://a.example:1", "http://a.example:1", "direct://", "direct://"},
       std::vector<std::string>{"http://a.example:1/", ""},
       true},
      {"only a direct answer goes direct",
       false,
       std::nullopt,
       true,
       {"direct://"},
       std::vector<std::string>{""},
       true},
      {"no lookup: the environment", false, std::nullopt, false, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn system{Answer(c.system), {}};
    auto routes = proxy_routes(c.disabled, c.configured,
                               c.with_lookup ? system.lookup() : ProxyLookup(), kUrl);
    ASSERT_TRUE(routes) << routes.error();
    ASSERT_EQ(routes->has_value(), c.routes.has_value());
    if (c.routes) {
      std::vector<std::string> urls;
      for (const auto& r : **routes) urls.push_back(r.url);
      EXPECT_EQ(urls, *c.routes);
    }
    EXPECT_EQ(system.asked,
              c.asks_the_system ? std::vector<std::string>{kUrl} : std::vector<std::string>{});
  }
}

// Failures are failures of the request: never a direct connection nobody asked for, and
// never a password in the message.
TEST(ProxyRoutes, FailuresNeverGoDirectAndNameNoPassword) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    Answer system;
    const char* says;
  };
  const Case cases[] = {
      {"a configured proxy that does not parse", "http://[::1", Answer(),
       "invalid proxy URL `http://[::1`"},
      {"a configured proxy of a scheme libcurl lacks", "ftp://me:hunter22@p.example", Answer(),
       "invalid proxy URL `ftp://***@p.example`"},
      {"a configured direct://", "direct://", Answer(), "invalid proxy URL `direct://`"},
      {"the resolver fails", std::nullopt,
       tl::unexpected(std::string("PAC file http://wpad/wpad.dat did not load")),
       "give no answer for https://updates.example/latest.json: PAC file"},
      {"nothing usable", std::nullopt,
       Answer(std::vector<std::string>{"ftp://me:hunter22@f.example:21", "nonsense"}),
       "name no proxy this client can use for https://updates.example/latest.json: "
       "ftp://***@f.example:21, nonsense"},
      {"an empty answer", std::nullopt, Answer(std::vector<std::string>{}), "an empty answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn system{c.system, {}};
    auto routes = proxy_routes(false, c.configured, system.lookup(), kUrl);
    ASSERT_FALSE(routes);
    EXPECT_NE(routes.error().find(c.says), std::string::npos) << routes.error();
    EXPECT_EQ(routes.error().find("hunter22"), std::string::npos) << routes.error();
  }
}

// Credentials leave the URL and are given on their own, decoded (GIO writes GNOME's
// authentication user and password into the URL percent-encoded).
TEST(ProxyRoutes, CredentialsAreTakenOutOfTheUrl) {
  struct Case {
    const char* proxy;
    const char* url;
    const char* user;
    const char* password;
    bool has_credentials;
  };
  constexpr Case kCases[] = {
      {"http://alice:s3cret@127.0.0.1:3128", "http://127.0.0.1:3128/", "alice", "s3cret", true},
      {"http://al%20ice:p%40ss%3Aw%2Frd@127.0.0.1:3128", "http://127.0.0.1:3128/", "al ice",
       "p@ss:w/rd", true},
      {"http://bob@127.0.0.1:3128", "http://127.0.0.1:3128/", "bob", "", true},
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128/", "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    auto r = proxy_route(c.proxy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->password, c.password);
    EXPECT_EQ(r->has_credentials, c.has_credentials);
  }
}

TEST(ProxyRoutes, WithoutCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  constexpr Case kCases[] = {
      {"http://u:p@h:1/x", "http://***@h:1/x"},
      {"http://h:1/a@b", "http://h:1/a@b"},  // an @ in the path is no user
      {"http://u:p@x@h:1", "http://***@h:1"},
      {"u:p@h:1", "***@h:1"},
      {"http://h:1", "http://h:1"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(without_credentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quenlo::http
