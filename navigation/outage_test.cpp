#include "navigation/outage.h"

#include <gtest/gtest.h>

#include <string>

#include "navigation/policy.h"

namespace quenlo::navigation {
namespace {

using platform::LoadFailure;
using platform::LoadFailureKind;
using namespace std::chrono_literals;

// A retry loop without a growing delay hammers a service that is trying to come back; one
// without a cap leaves the user waiting for hours after it is back.
TEST(RetryDelay, GrowsAndStopsAtAMinute) {
  struct Case {
    int failures;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {1, 1s},
      {2, 2s},
      {3, 4s},
      {4, 8s},
      {5, 16s},
      {6, 32s},
      {7, 60s},
      {8, 60s},
      {1000, 60s},
      // Nonsense counts get the first delay, never none.
      {0, 1s},
      {-5, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(retry_delay(c.failures), c.delay);
  }
}

TEST(OutagePage, SaysWhatHappenedAndOnlyAnOutageRetriesByItself) {
  struct Case {
    LoadFailureKind kind;
    int status;
    int attempt;
    const char* heading;
    std::optional<std::chrono::milliseconds> retry;
  };
  const Case cases[] = {
      {LoadFailureKind::Unreachable, 0, 1, "Quenlo can\u2019t reach the service", 1s},
      {LoadFailureKind::Unreachable, 0, 3, "Quenlo can\u2019t reach the service", 4s},
      {LoadFailureKind::ServerError, 503, 2, "The service is not available right now", 2s},
      // Never tried again silently: a second try could only be a way past the check.
      {LoadFailureKind::Untrusted, 0, 1, "The connection is not trusted", std::nullopt},
      {LoadFailureKind::Untrusted, 0, 9, "The connection is not trusted", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading);
    const auto page =
        outage_page({"https://service.example/inbox", c.kind, c.status, c.attempt}, "Quenlo");
    EXPECT_EQ(page.retry_after, c.retry);
    EXPECT_NE(page.html.find(std::string("<h1 id=\"heading\">") + html_escape(c.heading)),
              std::string::npos)
        << page.html;
    EXPECT_NE(page.html.find("<title>Quenlo</title>"), std::string::npos);
    EXPECT_NE(page.html.find(">Retry</button>"), std::string::npos);
    // The page loads nothing: the network is what failed.
    EXPECT_EQ(page.html.find("src="), std::string::npos);
    EXPECT_EQ(page.html.find("href="), std::string::npos);
  }
  EXPECT_NE(outage_page({"https://s/", LoadFailureKind::ServerError, 502, 1}, "Quenlo")
                .html.find("(502)"),
            std::string::npos);
}

// Retry loads the page that failed, whatever its address holds.
TEST(OutagePage, RetryLoadsTheFailedPage) {
  const auto page = outage_page(
      {R"(https://s/inbox?q="><script>x</script>&a='b')", LoadFailureKind::Unreachable, 0, 1},
      "Quenlo");
  EXPECT_NE(
      page.html.find(
          R"(data-page="https://s/inbox?q=&quot;&gt;&lt;script&gt;x&lt;/script&gt;&amp;a=&#39;b&#39;")"),
      std::string::npos)
      << page.html;
  EXPECT_NE(page.html.find(R"x(onclick="location.replace(this.dataset.page)")x"),
            std::string::npos);
  EXPECT_EQ(page.html.find("<script>"), std::string::npos);
}

TEST(OutagePage, TheProductNameIsText) {
  const auto page =
      outage_page({"https://s/", LoadFailureKind::Unreachable, 0, 1}, "Q<script>alert(1)</script>");
  EXPECT_EQ(page.html.find("<script>"), std::string::npos);
  EXPECT_NE(page.html.find("Q&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html_escape(R"(a&b<c>"d"'e')"), "a&amp;b&lt;c&gt;&quot;d&quot;&#39;e&#39;");
}

// Only the service's own pages get the outage page; anything else that fails to load (its
// host on another port or scheme included) keeps the page that was shown.
TEST(OutagePage, OnlyTheServicesPages) {
  PolicyContext context;
  auto service = service::ServiceOrigin::create("service.example", std::nullopt);
  ASSERT_TRUE(service.has_value());
  context.service = *service;
  context.product_name = "Quenlo";
  const auto handlers = make_handlers(context);
  ASSERT_TRUE(handlers.on_load_failed);
  struct Case {
    const char* url;
    bool ours;
  };
  const Case cases[] = {
      {"https://service.example/inbox?x=1", true},      {"https://service.example:443/a", true},
      {"https://service.example:8443/", false},         {"http://service.example/", false},
      {"http://service.example:443/", false},           {"https://other.example/", false},
      {"https://service.example.evil.example/", false}, {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto page = handlers.on_load_failed({c.url, LoadFailureKind::Unreachable, 0, 1});
    EXPECT_EQ(page.has_value(), c.ours);
  }
}

}  // namespace
}  // namespace quenlo::navigation
