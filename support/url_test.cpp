#include "support/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/testdata/wpt_json.h"

namespace quenlo::url {
namespace {

using nlohmann::json;

json load_json(const std::string& path) { return quenlo::testing::load_wpt_json(path); }

std::string wpt(const char* name) { return std::string(QUENLO_WPT_DIR) + "/" + name; }

// Runs every case of a file in the web-platform-tests urltestdata.json format: a URL
// (resolved against `base` when that is not null) either fails to parse ("failure": true) or
// yields exactly the listed components. Returns {passed, total}.
std::pair<int, int> run_url_cases(const json& cases) {
  int passed = 0, total = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;  // comments
    ++total;
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input +
                 (c.value("base", json()).is_string() ? " base: " + c["base"].get<std::string>()
                                                      : std::string()));
    std::optional<Url> base;
    if (c.contains("base") && c["base"].is_string()) {
      auto parsed = parse(c["base"].get<std::string>());
      if (!parsed) {
        // A base that does not parse makes the whole case a failure.
        if (c.value("failure", false))
          ++passed;
        else
          ADD_FAILURE() << "base does not parse: " << parsed.error().message;
        continue;
      }
      base = std::move(*parsed);
    }
    auto url = parse(input, base ? &*base : nullptr);
    if (c.value("failure", false)) {
      if (!url)
        ++passed;
      else
        ADD_FAILURE() << "parsed, but must fail; href " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error().message;
      continue;
    }
    bool ok = true;
    const auto check = [&](const char* key, const std::string& got) {
      if (!c.contains(key)) return;
      const std::string want = c[key].get<std::string>();
      if (got != want) {
        ok = false;
        ADD_FAILURE() << key << ": got \"" << got << "\", want \"" << want << "\"";
      }
    };
    check("href", url->href());
    check("protocol", url->protocol());
    check("username", url->username());
    check("password", url->password());
    check("host", url->host());
    check("hostname", url->hostname());
    check("port", url->port());
    check("pathname", url->pathname());
    check("search", url->search());
    check("hash", url->hash());
    check("origin", url->origin());
    // A serialization must read back as itself.
    auto again = parse(url->href());
    if (!again || again->href() != url->href()) {
      ok = false;
      ADD_FAILURE() << "href does not parse back to itself: " << url->href();
    }
    if (ok) ++passed;
  }
  return {passed, total};
}

TEST(UrlConformance, UrlTestData) {
  const auto [passed, total] = run_url_cases(load_json(wpt("urltestdata.json")));
  std::cout << "urltestdata.json: " << passed << "/" << total << " passed\n";
  EXPECT_GT(total, 800);
  EXPECT_EQ(passed, total);
}

// Hosts and tricks that matter to the navigation policy and the bridge: each case is one
// way a link could try to look like the service host (or hide it) to a careless parser.
TEST(UrlConformance, OwnCases) {
  const auto [passed, total] = run_url_cases(
      load_json(std::string(QUENLO_SOURCE_DIR) + "/support/testdata/urltestdata.json"));
  std::cout << "support/testdata/urltestdata.json: " << passed << "/" << total << " passed\n";
  EXPECT_GT(total, 0);
  EXPECT_EQ(passed, total);
}

// Absolute URLs without a base take a plain path when they are printable ASCII with a plain
// authority and path; with a base they always go through the full state machine. An
// absolute URL means the same with or without a base (of a scheme none of them uses), so the
// two must agree on every component for every input: each conformance input, and variants
// of typical URLs at the plain path's edges (case, ports, IPv4 forms, dot segments, bytes to
// percent-encode, UTF-8 and broken UTF-8, international and percent-encoded host names, user
// info, backslashes, controls). A plain path that
// serializes anything differently, or accepts what the full parser refuses, fails here.
TEST(UrlConformance, PlainPathAgreesWithTheFullParser) {
  std::vector<std::string> inputs;
  for (const json& c : load_json(wpt("urltestdata.json"))) {
    if (c.is_object()) inputs.push_back(c.at("input").get<std::string>());
  }
  const char* const kHosts[] = {"example.com",
                                "EXAMPLE.Com",
                                "xn--nxasmq6b.example",
                                "a_b-c.d",
                                "0x7f.1",
                                "1.2.3",
                                "1.2.3.4.5",
                                "256.0.0.1",
                                "09.1",
                                "x.0x",
                                "a.1",
                                "1.",
                                "[::1]",
                                "a%41",
                                "a^b",
                                "a|b",
                                "u:p@h",
                                "u@",
                                ":p@h",
                                "u:@h",
                                "a@b:c@h",
                                "a:b@c:d@h",
                                "u\xC3\xA9@h",
                                ":",
                                ":80",
                                "[::1]:8080",
                                "[::1]x",
                                "[1:2::3:4]",
                                "localhost",
                                "LocalHost",
                                "C|",
                                "%zz",
                                "@h",
                                "h:",
                                "h:0",
                                "h:80",
                                "h:443",
                                "h:0443",
                                "h:65535",
                                "h:65536",
                                "h:8x",
                                "B\xC3\xBC"
                                "cher.de",
                                "ex%41mple.com",
                                "a\xEF\xBC\x8E"
                                "0x7f",
                                "a\xC0\x80"
                                "b",
                                "\xD7\x90.com",
                                "xn--a.com",
                                "%F0%9F%98%80.x",
                                "B\xC3\xBC:8080"};
  const char* const kRests[] = {"",
                                "/",
                                "/a/b.html",
                                "/a/./b",
                                "/a/../b",
                                "/%2e/",
                                "/.%2E/x",
                                "/a/.",
                                "//x",
                                "/a\\b",
                                "/\"<>^`{}|'",
                                "?q=\"<>'`",
                                "?a?b",
                                "#f\"<>`#?",
                                "/p?q#f",
                                "/a b",
                                "/a\tb",
                                "/\x7f",
                                "/\xC3\xA9",
                                "?#",
                                "?\xE2\x82\xAC#\xF0\x9F\x98\x80",
                                "/\xC0\x80",
                                "#\xED\xA0\x80x",
                                "#",
                                "/%zz%41",
                                "?a b#c d",
                                "/../..",
                                "/a/b/..",
                                "/a/..?q",
                                "/..#f",
                                "/./",
                                "/x ",
                                "/a/%2E%2e/b",
                                ":"};
  const char* const kSchemes[] = {"https://",   "HTTP://",  "ws://",       "wss://",  "ftp://",
                                  "file://",    "FILE:///", "file://C:",   "https:",  "https:/",
                                  "https:\\\\", "foo://",   "foo:/",       "foo:",    "mailto:a@",
                                  "about:",     "Data:x,",  "javascript:", "f.o+o://"};
  for (const char* scheme : kSchemes) {
    for (const char* host : kHosts) {
      for (const char* rest : kRests) inputs.push_back(std::string(scheme) + host + rest);
    }
  }
  auto base = parse("qx-base:/dir/file");
  ASSERT_TRUE(base.has_value());
  int compared = 0;
  for (const std::string& input : inputs) {
    auto alone = parse(input);
    if (!alone) continue;  // relative, or refused by both (checked by the conformance data)
    SCOPED_TRACE("input: " + input);
    auto full = parse(input, &*base);
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(alone->href(), full->href());
    EXPECT_EQ(alone->protocol(), full->protocol());
    EXPECT_EQ(alone->username(), full->username());
    EXPECT_EQ(alone->password(), full->password());
    EXPECT_EQ(alone->host_serialized(), full->host_serialized());
    EXPECT_EQ(alone->port_number(), full->port_number());
    EXPECT_EQ(alone->pathname(), full->pathname());
    EXPECT_EQ(alone->search(), full->search());
    EXPECT_EQ(alone->hash(), full->hash());
    EXPECT_EQ(alone->has_opaque_path(), full->has_opaque_path());
    // Read back as a base, both give the same relative resolution.
    auto relative_alone = parse("../r?x", &*alone);
    auto relative_full = parse("../r?x", &*full);
    ASSERT_EQ(relative_alone.has_value(), relative_full.has_value());
    if (relative_alone) {
      EXPECT_EQ(relative_alone->href(), relative_full->href());
    }
    ++compared;
  }
  EXPECT_GT(compared, 2000);
}

// Domain to ASCII as the host parser sees it, read through "https://" + input + "/x".
TEST(UrlConformance, ToAscii) {
  int passed = 0, total = 0;
  for (const json& c : load_json(wpt("toascii.json"))) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input);
    auto url = parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      if (!url)
        ++passed;
      else
        ADD_FAILURE() << "parsed, but must fail; host " << url->host();
      continue;
    }
    const std::string want = c["output"].get<std::string>();
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error().message;
    } else if (url->host() != want || url->hostname() != want || url->pathname() != "/x") {
      ADD_FAILURE() << "host: got \"" << url->host() << "\", want \"" << want << "\"";
    } else {
      ++passed;
    }
  }
  std::cout << "toascii.json: " << passed << "/" << total << " passed\n";
  EXPECT_GT(total, 50);
  EXPECT_EQ(passed, total);
}

// UTS 46 processing as a whole, through the host parser. Cases this build does not pass are
// listed here, each with the reason.
TEST(UrlConformance, IdnaTestV2) {
  struct Skip {
    const char* input;
    const char* reason;
  };
  constexpr Skip kSkipped[] = {
      {"", "an empty host cannot be written into a URL"},
      {"\xF0\xB2\xA4\xB1"
       "20.\xE9\x9F\xB3.\xEA\xA1\xA6"
       "1.",
       "U+32931 is unassigned in the Unicode version of the ICU we build with"},
      {"\xF0\xB2\xAE\x9A"
       "9\xEA\x8D\xA9\xE1\x9F\x93.ss",
       "U+32B9A is unassigned there too"},
      {"\xF0\xB2\xAE\x9A"
       "9\xEA\x8D\xA9\xE1\x9F\x93.SS",
       "U+32B9A is unassigned there too"},
  };
  int passed = 0, total = 0;
  for (const json& c : load_json(wpt("IdnaTestV2.json"))) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input);
    auto url = parse("https://" + input + "/x");
    const bool ok = c["output"].is_null() ? !url.has_value()
                                          : url && url->host() == c["output"].get<std::string>();
    if (ok) ++passed;
    bool skip = false;
    for (const Skip& s : kSkipped) skip = skip || input == s.input;
    if (skip) {
      EXPECT_FALSE(ok) << "passes now: take it off kSkipped";
    } else if (!ok) {
      ADD_FAILURE() << "want " << c["output"].dump() << ", got "
                    << (url ? url->host() : "failure: " + url.error().message);
    }
  }
  std::cout << "IdnaTestV2.json: " << passed << "/" << total << " passed\n";
  EXPECT_GT(total, 2000);
}

// The UTF-8 column of percent-encoding.json: the same text in a query and a fragment.
TEST(UrlConformance, PercentEncodingUtf8) {
  int passed = 0, total = 0;
  for (const json& c : load_json(wpt("percent-encoding.json"))) {
    if (!c.is_object() || !c["output"].contains("utf-8")) continue;
    ++total;
    const std::string input = c.at("input").get<std::string>();
    const std::string want = c["output"]["utf-8"].get<std::string>();
    SCOPED_TRACE("input: " + input);
    auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->search(), "?" + want);
    EXPECT_EQ(url->hash(), "#" + want);
    if (url->search() == "?" + want && url->hash() == "#" + want) ++passed;
  }
  std::cout << "percent-encoding.json (utf-8): " << passed << "/" << total << " passed\n";
  EXPECT_GT(total, 0);
}

// Outside input may be any bytes. Bytes that are not UTF-8 are read as U+FFFD (as the
// engine reads them) and never break the parser or leak raw into a serialization.
TEST(UrlBadInput, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string input;
    std::optional<std::string> href;  // nothing: must fail
  };
  const Case cases[] = {
      {"https://h/a\xFF"
       "b",
       "https://h/a%EF%BF%BDb"},
      {"https://h/?\xC3", "https://h/?%EF%BF%BD"},
      {"https://h/#\xED\xA0\x80", "https://h/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
      {"https://h/\xF0\x9F\x98", "https://h/%EF%BF%BD"},  // truncated 4-byte sequence
      {"https://\xFF.example/", std::nullopt},            // U+FFFD is not allowed in a domain
      {"https://h%FF/", std::nullopt},                    // nor when it comes from %FF
      {"x:\x80", "x:%EF%BF%BD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), *c.href);
  }
}

// Large inputs must finish in linear time: a quadratic parser (re-scanning the path on each
// "..", re-copying the buffer on each character) would not finish these in any test run.
TEST(UrlBadInput, MegabyteInputsParseOrFail) {
  constexpr size_t kMiB = 1 << 20;
  std::string dots = "https://h/";
  while (dots.size() < kMiB) dots += "a/../";
  auto url = parse(dots);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://h/");

  std::string up = "file:///C:/";
  while (up.size() < kMiB) up += "../";
  url = parse(up);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "file:///C:/");

  url = parse("https://" + std::string(kMiB, 'a') + "/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->hostname().size(), kMiB);

  // Long non-ASCII hosts go through UTS 46.
  std::string idn = "https://";
  while (idn.size() < kMiB) idn += "\xC3\xA9.";
  url = parse(idn + "x/");
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_TRUE(url->hostname().starts_with("xn--9ca.xn--9ca."));

  // Many leading zeros in a port are still port 80.
  url = parse("http://h:" + std::string(kMiB, '0') + "80/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->port(), "");

  EXPECT_FALSE(parse("https://[" + std::string(kMiB, ':') + "]/").has_value());
  EXPECT_FALSE(parse("https://" + std::string(kMiB, '@')).has_value());
  url = parse("https://h/?" + std::string(kMiB, '"'));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->search().size(), 1 + 3 * kMiB);
  url = parse(std::string(kMiB, '\xFF'));
  EXPECT_FALSE(url.has_value());
}

// Hosts far longer than any DNS name are converted a few labels at a time; the Bidi rule
// still spans the whole name: one right-to-left label anywhere holds every label to the rule,
// so a digit-first label thousands of labels away makes the host invalid.
TEST(UrlBadInput, LongHostsKeepTheBidiRuleAcrossTheWholeName) {
  std::string many_labels;
  for (int i = 0; i < 3000; ++i) many_labels += "a\xC3\xA9.";  // "aé."
  struct Case {
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {"\xD7\x90.1a", false},  // short: ICU sees the whole name
      {"\xD7\x90.a1", true},
      {"\xD7\x90." + many_labels + "1a", false},
      {"1a." + many_labels + "\xD7\x90", false},
      {"\xD7\x90." + many_labels + "a1", true},
      {many_labels + "1a", true},  // no right-to-left label: the rule does not apply
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.size() > 40
                     ? c.host.substr(0, 20) + "..." + c.host.substr(c.host.size() - 20)
                     : c.host);
    auto url = parse("https://" + c.host + "/");
    EXPECT_EQ(url.has_value(), c.valid);
  }
}

// The getters of a URL with every part present and of one with none, compared with what
// the URL Standard's API returns.
TEST(UrlGetters, EveryComponent) {
  auto url = parse("HTTPS://us%65r:p@ss@EXAMPLE.com:8443/a/./b/../c?q=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://us%65r:p%40ss@example.com:8443/a/c?q=1#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->host_serialized(), "example.com");
  EXPECT_EQ(url->port_number(), 8443);
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());

  url = parse("mailto:someone@example.com");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host_serialized(), std::nullopt);
  EXPECT_EQ(url->hostname(), "");
  EXPECT_TRUE(url->has_opaque_path());
  EXPECT_FALSE(url->is_special());
  EXPECT_EQ(url->origin(), "null");

  // An empty query and fragment are present but read as "" through the getters.
  url = parse("https://h/?#");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://h/?#");
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->hash(), "");
}

}  // namespace
}  // namespace quenlo::url
