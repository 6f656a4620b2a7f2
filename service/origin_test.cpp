#include "service/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/origin_testing.h"

namespace quenlo::service {
namespace {

// The configured host and port become the one origin every trust decision compares with;
// a setting that is more than a host would otherwise make every check compare with
// something else than what start-up loads.
TEST(ServiceOrigin, CreateFromTheSettings) {
  struct Case {
    const char* host;
    std::optional<uint16_t> port;
    const char* serialized;  // nullptr: refused
  };
  const Case cases[] = {
      {"service.example", std::nullopt, "https://service.example"},
      {"service.example", 8443, "https://service.example:8443"},
      // The default port is no port.
      {"service.example", 443, "https://service.example"},
      {"localhost", 47503, "https://localhost:47503"},
      // The parser's serialization: lower case, IDNA to ASCII, dotted IPv4.
      {"Service.EXAMPLE", std::nullopt, "https://service.example"},
      {testing::kUnicodeHost, std::nullopt, "https://xn--bcher-kva.example"},
      {"2130706433", std::nullopt, "https://127.0.0.1"},
      {"[0:0::1]", 47503, "https://[::1]:47503"},
      {"service.example.", std::nullopt, "https://service.example."},
      // More than a host, or no host.
      {"a.example/path", std::nullopt, nullptr},
      {"a.example?q", std::nullopt, nullptr},
      {"a.example#f", std::nullopt, nullptr},
      {"user@a.example", std::nullopt, nullptr},
      {"a.example:8443", std::nullopt, nullptr},
      {"a.example:443", std::nullopt, nullptr},
      {"[::1]:443", std::nullopt, nullptr},
      {"serv\tice.example", std::nullopt, nullptr},
      {"service.example\n", std::nullopt, nullptr},
      {"bad host", std::nullopt, nullptr},
      {"a.example\\b", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"service.example", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto origin = ServiceOrigin::create(c.host, c.port);
    if (c.serialized == nullptr) {
      ASSERT_FALSE(origin);
      EXPECT_NE(origin.error().find("service"), std::string::npos) << origin.error();
      continue;
    }
    ASSERT_TRUE(origin) << origin.error();
    EXPECT_EQ(origin->serialized(), c.serialized);
    EXPECT_EQ(origin->root().href(), std::string(c.serialized) + "/");
    EXPECT_EQ(origin->port(), c.port == 443 ? std::nullopt : c.port);
    EXPECT_FALSE(origin->empty());
  }
}

// Each hostile case is judged as the URL parser reads it: an origin mix-up here would
// hand the service's grants (the microphone, the window commands) to another site.
TEST(ServiceOrigin, HostileOrigins) {
  for (const testing::OriginCase& c : testing::kHostileOrigins) {
    SCOPED_TRACE(std::string(c.text) + " against " + c.service_host);
    const ServiceOrigin origin = testing::service_of(c);
    EXPECT_EQ(origin.contains(std::string_view(c.text)), c.on_origin);
    const auto parsed = url::parse(c.text);
    if (parsed) {
      EXPECT_EQ(origin.contains(*parsed), c.on_origin);
      EXPECT_EQ(origin.is_service_host(*parsed), c.on_host);
    } else {
      EXPECT_FALSE(c.on_origin || c.on_host) << "the case does not parse";
    }
  }
}

// No service (a host that did not parse leaves the origin empty): nothing is its.
TEST(ServiceOrigin, EmptyHoldsNothing) {
  const ServiceOrigin none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.serialized(), "");
  for (const testing::OriginCase& c : testing::kHostileOrigins) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(none.contains(std::string_view(c.text)));
    if (const auto parsed = url::parse(c.text)) {
      EXPECT_FALSE(none.is_service_host(*parsed));
    }
  }
  // A URL without a host has an empty host: still not the service's.
  EXPECT_FALSE(none.is_service_host(*url::parse("file:///etc/passwd")));
}

}  // namespace
}  // namespace quenlo::service
