#include "navigation/app_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/utf8.h"

namespace quenlo::navigation {
namespace {

constexpr char kScheme[] = "com.quenlo.desktop";

service::ServiceOrigin service_at(std::optional<uint16_t> port) {
  auto origin = service::ServiceOrigin::create("service.example", port);
  EXPECT_TRUE(origin) << origin.error();
  return *origin;
}

// Each link is read against a service on a port of its own, so that a page built from a
// hand-split string (which would drop or keep the wrong port) differs from the right one.
TEST(AppLink, NamesTheServicePageAndNothingElse) {
  struct Case {
    const char* link;
    const char* page;  // nullptr: refused
    LinkRefusal refusal = LinkRefusal::kNotOurs;
  };
  const Case cases[] = {
      // The page, with or without the empty authority; query and fragment kept.
      {"com.quenlo.desktop:/callback?code=abc&state=xyz",
       "https://service.example:8443/callback?code=abc&state=xyz"},
      {"com.quenlo.desktop:///callback?code=abc&state=xyz#done",
       "https://service.example:8443/callback?code=abc&state=xyz#done"},
      {"com.quenlo.desktop:/", "https://service.example:8443/"},
      {"COM.Quenlo.Desktop:/inbox", "https://service.example:8443/inbox"},
      // Dot segments and percent-encoding are the URL parser's to normalise.
      {"com.quenlo.desktop:/a/../b/./c", "https://service.example:8443/b/c"},
      {"com.quenlo.desktop:/search?q=caf%C3%A9 au lait",
       "https://service.example:8443/search?q=caf%C3%A9%20au%20lait"},
      {"com.quenlo.desktop:/r\xc3\xa9sum\xc3\xa9", "https://service.example:8443/r%C3%A9sum%C3%A9"},
      {"com.quenlo.desktop:/a?next=https://other.example/",
       "https://service.example:8443/a?next=https://other.example/"},
      // Any authority is refused: a host (ours or not), user information, a port.
      {"com.quenlo.desktop://other.example/x", nullptr, LinkRefusal::kAuthority},
      {"com.quenlo.desktop://service.example/x", nullptr, LinkRefusal::kAuthority},
      {"com.quenlo.desktop://user@/x", nullptr, LinkRefusal::kAuthority},
      {"com.quenlo.desktop://user:pw@service.example/x", nullptr, LinkRefusal::kAuthority},
      {"com.quenlo.desktop://:8443/x", nullptr, LinkRefusal::kAuthority},
      {"com.quenlo.desktop://", nullptr, LinkRefusal::kAuthority},
      {"com.quenlo.desktop://?x", nullptr, LinkRefusal::kAuthority},
      // Other schemes, and another URL inside ours.
      {"javascript:alert(1)", nullptr, LinkRefusal::kOtherScheme},
      {"data:text/html,<script>alert(1)</script>", nullptr, LinkRefusal::kOtherScheme},
      {"https://service.example/x", nullptr, LinkRefusal::kOtherScheme},
      {"com.quenlo.desktopx:/x", nullptr, LinkRefusal::kOtherScheme},
      {"com.quenlo:/x", nullptr, LinkRefusal::kOtherScheme},
      {" com.quenlo.desktop:/x", nullptr, LinkRefusal::kOtherScheme},
      {"", nullptr, LinkRefusal::kOtherScheme},
      {"com.quenlo.desktop:https://other.example/", nullptr, LinkRefusal::kNotAPath},
      {"com.quenlo.desktop:javascript:alert(1)", nullptr, LinkRefusal::kNotAPath},
      {"com.quenlo.desktop:", nullptr, LinkRefusal::kNotAPath},
      {"com.quenlo.desktop:callback", nullptr, LinkRefusal::kNotAPath},
      {"com.quenlo.desktop:%2F%2Fother.example/", nullptr, LinkRefusal::kNotAPath},
      // Paths that read as an authority, at once or once decoded.
      {"com.quenlo.desktop:////other.example/", nullptr, LinkRefusal::kHiddenAuthority},
      {"com.quenlo.desktop:/%2F%2Fother.example/", nullptr, LinkRefusal::kHiddenAuthority},
      {"com.quenlo.desktop:/%2f/other.example/", nullptr, LinkRefusal::kHiddenAuthority},
      {"com.quenlo.desktop:/%5Cother.example/", nullptr, LinkRefusal::kHiddenAuthority},
      {"com.quenlo.desktop:/\\other.example/", nullptr, LinkRefusal::kHiddenAuthority},
      {"com.quenlo.desktop:/a\\b", nullptr, LinkRefusal::kHiddenAuthority},
      {"com.quenlo.desktop:/.//other.example/", nullptr, LinkRefusal::kNotOurs},
      // Control characters, raw or encoded, and text that is no UTF-8.
      {"com.quenlo.desktop:/a\r\nLocation: https://other.example/", nullptr,
       LinkRefusal::kControlCharacter},
      {"com.quenlo.desktop:/a\tb", nullptr, LinkRefusal::kControlCharacter},
      {"com.quenlo.desktop:/a\x7f", nullptr, LinkRefusal::kControlCharacter},
      {"com.quenlo.desktop:/a%0D%0Ab", nullptr, LinkRefusal::kControlCharacter},
      {"com.quenlo.desktop:/a?x=%00", nullptr, LinkRefusal::kControlCharacter},
      {"com.quenlo.desktop:/a\xff", nullptr, LinkRefusal::kNotUtf8},
      {"com.quenlo.desktop:/a\xc3", nullptr, LinkRefusal::kNotUtf8},
      {"com.quenlo.desktop:/a%FF", nullptr, LinkRefusal::kNotUtf8},
      // Broken UTF-8 beside an escape that would complete it once encoded.
      {"com.quenlo.desktop:/caf\xca%A9", nullptr, LinkRefusal::kNotUtf8},
      {"com.quenlo.desktop:/caf\xca%A9\r", nullptr, LinkRefusal::kNotUtf8},
  };
  const service::ServiceOrigin service = service_at(8443);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto page = page_for_link(c.link, kScheme, service);
    // Handed from a second start to the running program, the link gets the same answer.
    const std::string forwarded = forwardable_link(c.link);
    EXPECT_TRUE(utf8::is_valid(forwarded)) << forwarded;
    auto page_forwarded = page_for_link(forwarded, kScheme, service);
    EXPECT_EQ(page_forwarded.has_value(), page.has_value()) << forwarded;
    if (page && page_forwarded) {
      EXPECT_EQ(page_forwarded->href(), page->href());
    }
    if (c.page == nullptr) {
      ASSERT_FALSE(page) << page->href();
      EXPECT_EQ(page.error(), c.refusal);
    } else {
      ASSERT_TRUE(page) << static_cast<int>(page.error());
      EXPECT_EQ(page->href(), c.page);
    }
  }
}

// The NUL byte, which a C string would end at, and the length limit at its very edge.
TEST(AppLink, RefusesNulAndLinksLongerThanTheLimit) {
  const service::ServiceOrigin service = service_at(std::nullopt);
  const std::string nul("com.quenlo.desktop:/a\0b", 23);
  EXPECT_EQ(page_for_link(nul, kScheme, service).error(), LinkRefusal::kControlCharacter);

  const std::string head = "com.quenlo.desktop:/x?s=";
  const std::string longest = head + std::string(kMaxLinkBytes - head.size(), 'a');
  auto page = page_for_link(longest, kScheme, service);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->host(), "service.example");
  EXPECT_EQ(page_for_link(longest + "a", kScheme, service).error(), LinkRefusal::kTooLong);
  EXPECT_EQ(page_for_link(head + std::string(64 * 1024, 'a'), kScheme, service).error(),
            LinkRefusal::kTooLong);
  // Cut just past the limit for the bus, a long link stays too long.
  const std::string forwarded = forwardable_link(head + std::string(64 * 1024, 'a'));
  EXPECT_EQ(forwarded.size(), kMaxLinkBytes + 1);
  EXPECT_EQ(page_for_link(forwarded, kScheme, service).error(), LinkRefusal::kTooLong);
  EXPECT_EQ(page_for_link(forwardable_link(nul), kScheme, service).error(),
            LinkRefusal::kControlCharacter);
}

TEST(AppLink, IsLinkOfComparesTheSchemeWithoutCase) {
  EXPECT_TRUE(is_link_of("com.quenlo.desktop:/x", kScheme));
  EXPECT_TRUE(is_link_of("COM.QUENLO.DESKTOP://evil", kScheme));
  EXPECT_FALSE(is_link_of("com.quenlo.desktop", kScheme));
  EXPECT_FALSE(is_link_of("com.quenlo.desktop.x:/", kScheme));
  EXPECT_FALSE(is_link_of("https://service.example/", kScheme));
}

}  // namespace
}  // namespace quenlo::navigation
