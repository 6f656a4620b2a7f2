/*
 * Checks UrlPattern against the JSON cases of the web platform tests, then with smaller
 * hand-written tests for origins, groups, refused patterns, broken UTF-8 and long URLs. For a JSON
 * case, the arguments are turned into a pattern, its component strings are compared, and then the
 * input is executed and each component's input and groups are compared. Differences are gathered
 * as text instead of asserted on the spot, so one report shows what a case got wrong and the loop
 * goes on to the next case. The component names serve as JSON keys and as selectors into the
 * pattern and the result, so these must stay in step.
 */
#include "support/url_pattern.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/testdata/wpt_json.h"

namespace quenlo::url {
namespace {

using nlohmann::json;

// Serves both pattern and input objects. A key that is absent leaves its field unset, which is
// different from a key holding "": an unset pattern component accepts anything, while an empty one
// accepts only the empty string.
UrlPatternInit init_from(const json& j) {
  UrlPatternInit init;
  const auto get = [&](const char* key, std::optional<std::string>& out) {
    // The contains() check has to come first, because operator[] on a const json must not be given
    // a missing key. A value that is not a string makes get() throw.
    if (j.contains(key)) out = j[key].get<std::string>();
  };
  get("protocol", init.protocol);
  get("username", init.username);
  get("password", init.password);
  get("hostname", init.hostname);
  get("port", init.port);
  get("pathname", init.pathname);
  get("search", init.search);
  get("hash", init.hash);
  get("baseURL", init.base_url);
  return init;
}

// These spellings are the JSON keys and also what the two lookup functions below compare against.
// The order is the order in which differences are reported.
constexpr const char* kComponents[] = {"protocol", "username", "password", "hostname",
                                       "port",     "pathname", "search",   "hash"};

// Any name not tested here falls through to the hash, so a name added to kComponents needs a
// branch here and in result_component, or it would be compared with the wrong component.
const std::string& pattern_component(const UrlPattern& p, std::string_view name) {
  if (name == "protocol") return p.protocol();
  if (name == "username") return p.username();
  if (name == "password") return p.password();
  if (name == "hostname") return p.hostname();
  if (name == "port") return p.port();
  if (name == "pathname") return p.pathname();
  if (name == "search") return p.search();
  return p.hash();
}

// The reference points into `r`, so the result must outlive its use.
const UrlPatternComponentResult& result_component(const UrlPatternResult& r,
                                                  std::string_view name) {
  if (name == "protocol") return r.protocol;
  if (name == "username") return r.username;
  if (name == "password") return r.password;
  if (name == "hostname") return r.hostname;
  if (name == "port") return r.port;
  if (name == "pathname") return r.pathname;
  if (name == "search") return r.search;
  return r.hash;
}

// Runs one case; returns whether it passed, reporting each difference through `problems`.
bool run_case(const json& c, std::vector<std::string>& problems) {
  // at() throws when the key is missing, so a malformed case cannot count as passed.
  const json& args = c.at("pattern");
  UrlPatternOptions options;
  // Starts as an error; each branch of the chain below replaces it.
  tl::expected<UrlPattern, PatternError> pattern = tl::unexpected(PatternError{"no pattern"});
  // Options come last and only after another argument. The size check keeps a lone init object
  // from being read as options, and the empty() check must precede back().
  if (!args.empty() && args.back().is_object() && args.back().contains("ignoreCase") &&
      (args.size() > 1)) {
    options.ignore_case = args.back()["ignoreCase"].get<bool>();
  }
  if (args.empty()) {
    pattern = UrlPattern::create(UrlPatternInit{}, options);
  } else if (args[0].is_string()) {
    std::optional<std::string> base;
    if (args.size() > 1 && args[1].is_string()) base = args[1].get<std::string>();
    pattern = UrlPattern::create(args[0].get<std::string>(), base, options);
  } else if (args.size() > 1 && args[1].is_string()) {
    // This combination is turned down here without calling create(), so that cases expecting an
    // error for it see one.
    pattern = tl::unexpected(PatternError{"a base URL cannot be given with an init"});
  } else {
    pattern = UrlPattern::create(init_from(args[0]), options);
  }

  // Without the key this is null, which is neither a string nor an object: the pattern must then
  // build, but its components are not compared.
  const json expected_obj = c.value("expected_obj", json());
  // A case that expects construction to fail ends here, since there is no pattern to run inputs
  // on.
  if (expected_obj.is_string() && expected_obj.get<std::string>() == "error") {
    if (pattern) problems.push_back("pattern built, but must fail");
    return !pattern;
  }
  if (!pattern) {
    problems.push_back("pattern failed: " + pattern.error().message);
    return false;
  }
  bool ok = true;
  if (expected_obj.is_object()) {
    for (const char* name : kComponents) {
      // Only the components that the case lists are compared; the others are left unchecked.
      if (!expected_obj.contains(name)) continue;
      const std::string want = expected_obj[name].get<std::string>();
      const std::string& got = pattern_component(*pattern, name);
      if (got != want) {
        ok = false;
        problems.push_back(std::string(name) + " pattern: got \"" + got + "\", want \"" + want +
                           "\"");
      }
    }
  }
  // A case without inputs tests construction alone, so its result is already known.
  if (!c.contains("inputs")) return ok;

  const json& inputs = c["inputs"];
  tl::expected<std::optional<UrlPatternResult>, PatternError> match = std::nullopt;
  if (inputs.empty()) {
    match = pattern->exec(UrlPatternInit{});
  } else if (inputs[0].is_string()) {
    std::optional<std::string> base;
    if (inputs.size() > 1) base = inputs[1].get<std::string>();
    match = pattern->exec(inputs[0].get<std::string>(), base);
    // The parsed-URL overload must agree with the string overload.
    if (!base) {
      // Compared only without a base, because parse() is given the input string by itself. An
      // input that does not parse has no Url to pass to test().
      if (auto url = parse(inputs[0].get<std::string>())) {
        if (pattern->test(*url) != match->has_value()) {
          ok = false;
          problems.push_back("test(Url) disagrees with exec(string)");
        }
      }
    }
  } else {
    std::optional<std::string> base;
    if (inputs.size() > 1) base = inputs[1].get<std::string>();
    match = pattern->exec(init_from(inputs[0]), base);
  }

  // Three outcomes are told apart: "error" means exec() itself fails, null means it runs and finds
  // no match, and an object describes the match. The checks keep that order because the optional
  // may be read only once `match` is known to hold a value.
  const json& expected = c.at("expected_match");
  if (expected.is_string() && expected.get<std::string>() == "error") {
    if (match) problems.push_back("match did not fail");
    // `ok` is kept in the result so that an earlier component difference still fails the case.
    return ok && !match;
  }
  if (!match) {
    problems.push_back("match failed: " + match.error().message);
    return false;
  }
  if (expected.is_null()) {
    if (match->has_value()) problems.push_back("matched, but must not");
    return ok && !match->has_value();
  }
  if (!match->has_value()) {
    problems.push_back("did not match");
    return false;
  }
  std::vector<std::string> empty_components;
  // Names the components whose expected groups stay an empty object, instead of gaining the "0"
  // entry that a wildcard yields.
  if (c.contains("exactly_empty_components")) {
    empty_components = c["exactly_empty_components"].get<std::vector<std::string>>();
  }
  for (const char* name : kComponents) {
    // A component the case does not mention matched the empty string with "*".
    json want = {{"input", ""}, {"groups", json::object()}};
    // For a case that mentions only "pathname", the hash must have input "" and groups {"0": ""};
    // if "hash" is listed in exactly_empty_components, it must have input "" and no groups.
    if (expected.contains(name)) {
      want = expected[name];
    } else if (std::find(empty_components.begin(), empty_components.end(), name) ==
               empty_components.end()) {
      want["groups"]["0"] = "";
    }
    // The first dereference opens the expected and the second the optional; both were checked
    // above.
    const UrlPatternComponentResult& got = result_component(**match, name);
    if (got.input != want["input"].get<std::string>()) {
      ok = false;
      problems.push_back(std::string(name) + " input: got \"" + got.input + "\", want " +
                         want["input"].dump());
    }
    // Maps make the comparison independent of group order. A group that took no part becomes JSON
    // null, so it does not equal one that matched "".
    std::map<std::string, json> got_groups, want_groups;
    for (const auto& [k, v] : got.groups) got_groups[k] = v ? json(*v) : json();
    for (const auto& [k, v] : want["groups"].items()) want_groups[k] = v;
    if (got_groups != want_groups) {
      ok = false;
      problems.push_back(std::string(name) + " groups: got " + json(got_groups).dump() + ", want " +
                         want["groups"].dump());
    }
  }
  return ok;
}

TEST(UrlPatternConformance, UrlPatternTestData) {
  const json cases =
      quenlo::testing::load_wpt_json(std::string(QUENLO_WPT_DIR) + "/urlpatterntestdata.json");
  // Guards against an empty or cut-down data file, with which the loop would pass without testing
  // much.
  ASSERT_GT(cases.size(), 300u);
  int passed = 0, total = 0, index = -1;
  for (const json& c : cases) {
    // Counted before non-object entries are skipped, so the reported index is the position in the
    // JSON array, while `total` counts real cases only.
    ++index;
    if (!c.is_object()) continue;
    ++total;
    std::vector<std::string> problems;
    if (run_case(c, problems)) {
      ++passed;
      continue;
    }
    std::string all;
    for (const auto& p : problems) all += "\n  " + p;
    // ADD_FAILURE does not stop the test, so a single run lists all failing cases.
    ADD_FAILURE() << "case " << index << ": " << c.dump() << all;
  }
  std::cout << "urlpatterntestdata.json: " << passed << "/" << total << " passed\n";
  EXPECT_EQ(passed, total);
}

// The bridge admits remote pages with "https://<service host>/*". Each row is a URL that a
// loose matcher (prefix or substring comparison, ignoring scheme or port) would let through,
// or one the pattern must admit.
TEST(UrlPattern, ServiceHostPatternAdmitsOnlyThatOrigin) {
  auto pattern = UrlPattern::create("https://localhost/*");
  ASSERT_TRUE(pattern.has_value()) << pattern.error().message;
  EXPECT_EQ(pattern->protocol(), "https");
  EXPECT_EQ(pattern->hostname(), "localhost");
  // An empty port stands for the scheme's default, which is why the row with :443 is admitted and
  // the one with :8443 is not.
  EXPECT_EQ(pattern->port(), "");
  EXPECT_EQ(pattern->pathname(), "/*");
  struct Case {
    const char* url;
    bool admitted;
  };
  constexpr Case kCases[] = {
      {"https://localhost/", true},
      {"https://localhost/app/page?x=1#top", true},
      {"https://LOCALHOST:443/a", true},  // default port, upper case: same URL
      {"https://localhost./", false},     // a different host name
      {"https://localhost.evil.example/", false},
      {"https://evil.example/https://localhost/", false},
      {"https://evil.example/?u=https://localhost/", false},
      {"https://localhost@evil.example/", false},
      {"http://localhost/", false},
      {"https://localhost:8443/", false},
      {"wss://localhost/", false},
      {"https://sub.localhost/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pattern->test(c.url), c.admitted);
    auto url = parse(c.url);
    // Every row has to parse: test() also returns false for a string that is not a URL, so a
    // refused row would otherwise prove nothing about the pattern.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(pattern->test(*url), c.admitted);
  }
}

TEST(UrlPattern, GroupsAndBaseUrl) {
  // The braces hold only ":part", so the slash before it stays required and "/books/42/" matches
  // with the last group unset.
  auto pattern = UrlPattern::create("/books/:id(\\d+)/{:part}?", "https://example.com");
  ASSERT_TRUE(pattern.has_value()) << pattern.error().message;
  auto match = pattern->exec("https://example.com/books/42/");
  ASSERT_TRUE(match.has_value());
  // Must be an ASSERT, since the lines below index both groups.
  ASSERT_EQ(match->pathname.groups.size(), 2u);
  EXPECT_EQ(match->pathname.groups[0].first, "id");
  EXPECT_EQ(match->pathname.groups[0].second, "42");
  EXPECT_EQ(match->pathname.groups[1].first, "part");
  // Unset, not "": the optional group was skipped rather than matched against nothing.
  EXPECT_EQ(match->pathname.groups[1].second, std::nullopt);
  EXPECT_FALSE(pattern->test("https://example.com/books/x/"));
  EXPECT_FALSE(pattern->test("https://example.org/books/42/"));
  EXPECT_TRUE(pattern->test("/books/7/ch1", "https://example.com/shelf"));
  EXPECT_FALSE(pattern->test("not a url"));
}

TEST(UrlPattern, RefusesBadPatternsWithAMessage) {
  struct Case {
    const char* pattern;
    const char* base;
  };
  constexpr Case kCases[] = {
      {"/no/base", nullptr},                    // relative without a base URL
      {"https://localhost/(", nullptr},         // unclosed group
      {"https://localhost/:id(\\m)", nullptr},  // escape that means nothing
      {"https://localhost/(\\p{L})", nullptr},  // Unicode property: not supported here
      {"https://local host/", nullptr},         // invalid host name
      {"https://localhost:99999/", nullptr},    // port out of range
      {"/:a/:a", "https://x"},                  // duplicate group name
      {"/(a)/(\\1)", "https://x"},              // back-reference: would backtrack on long URLs
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern);
    // A null base selects the overload without one; a string_view must not be built from a null
    // pointer.
    auto pattern = c.base ? UrlPattern::create(c.pattern, std::string_view(c.base))
                          : UrlPattern::create(c.pattern);
    ASSERT_FALSE(pattern.has_value());
    EXPECT_FALSE(pattern.error().message.empty());
  }
}

// Pattern text is read as UTF-8 the way the URL parser reads URLs: an overlong form or an
// encoded surrogate is broken UTF-8, one U+FFFD for each maximal subpart, never the NUL or the
// surrogate it spells. A decoder that accepts them gives "%00" or "%ED%A0%80" here, and a
// pattern that no URL can match.
TEST(UrlPattern, BrokenUtf8InAPatternReadsAsTheUrlParserReadsIt) {
  struct Case {
    const char* name;
    std::string text;
    const char* hash;      // the hash component's pattern
    const char* pathname;  // the pathname component's pattern for "/" + text
  };
  const Case cases[] = {
      {"overlong NUL (C0 80)", "\xC0\x80", "%EF%BF%BD%EF%BF%BD", "/%EF%BF%BD%EF%BF%BD"},
      {"surrogate (ED A0 80)", "\xED\xA0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD",
       "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"well-formed (C3 A9)", "\xC3\xA9", "%C3%A9", "/%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UrlPatternInit init;
    init.hash = c.text;
    init.pathname = "/" + c.text;
    // Only hash and pathname are set, so the other components accept the scheme and host of the
    // URL tested below.
    auto pattern = UrlPattern::create(init);
    ASSERT_TRUE(pattern.has_value()) << pattern.error().message;
    EXPECT_EQ(pattern->hash(), c.hash);
    EXPECT_EQ(pattern->pathname(), c.pathname);
    // The URL parser reads the same bytes in a URL the same way, so the pattern matches it.
    EXPECT_TRUE(pattern->test("https://example.com/" + c.text + "#" + c.text));
  }
}

// Page URLs can be long. A backtracking matcher that recurses once per character overflows
// the stack at about 100,000 characters; the pattern must simply answer.
TEST(UrlPattern, LongUrlDoesNotExhaustTheStack) {
  auto pattern = UrlPattern::create("https://localhost/*");
  ASSERT_TRUE(pattern.has_value());
  // 262,144 characters, well beyond the depth named above.
  const std::string long_path(256 * 1024, 'a');
  EXPECT_TRUE(pattern->test("https://localhost/" + long_path));
  // The path alone would match; the host is what makes this false.
  EXPECT_FALSE(pattern->test("https://evil.example/" + long_path));
  // Adds a named segment before the wildcard: "x" goes to `first`, which stops at the slash, and
  // the long rest goes to "*".
  auto segments = UrlPattern::create("https://localhost/:first/*");
  ASSERT_TRUE(segments.has_value());
  EXPECT_TRUE(segments->test("https://localhost/x/" + long_path));
}

}  // namespace
}  // namespace quenlo::url
