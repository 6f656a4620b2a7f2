/*
 * Pins down what the manifest reader, the date check and the bounded JSON parser accept and
 * refuse. The manifest cases build their value with the library's own json::parse, so they
 * exercise only the step from a JSON value to a checked record. The depth, encoding and
 * duplicate-key cases feed raw text to parse_json_bounded instead. Refusals are mostly table rows,
 * and a failed ASSERT inside such a loop ends the whole test, leaving later rows unchecked.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace quenlo::update {
namespace {

using nlohmann::json;

TEST(ReleaseManifest, PlatformShape) {
  // The version's leading "vv" must be dropped, giving 1.3.0. The top-level "url" is a number on
  // purpose: with "platforms" present it must not be read, or the whole manifest would fail.
  auto m = read_release_manifest(json::parse(R"({
    "version": "vv1.3.0", "notes": "Fixes", "pub_date": "2024-05-01T12:00:00.25+02:00",
    "url": 5, "extra": {"ignored": true},
    "platforms": {
      "linux-x86_64-app": {"url": "https://localhost/p.tar.gz", "signature": "c2ln", "size": 3},
      "darwin-x86_64": {"url": "https://localhost/d.tar.gz", "signature": "ZA=="}
    }})"));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "1.3.0");
  EXPECT_EQ(m->notes.value_or(""), "Fixes");
  // The date comes back as it was written, with its fraction and offset, not converted to UTC.
  EXPECT_EQ(m->pub_date.value_or(""), "2024-05-01T12:00:00.25+02:00");
  ASSERT_TRUE(m->platforms.has_value());
  ASSERT_EQ(m->platforms->size(), 2u);
  EXPECT_EQ(m->platforms->at("linux-x86_64-app").url.href(), "https://localhost/p.tar.gz");
  EXPECT_EQ(m->platforms->at("linux-x86_64-app").signature, "c2ln");
  EXPECT_FALSE(m->package.has_value());
}

TEST(ReleaseManifest, SingleShapeNameAliasAndNulls) {
  // Here "name" supplies the version, and a null "platforms" must select the single-package shape
  // just as a missing one does.
  auto m = read_release_manifest(json::parse(R"({
    "name": "1.4.0-rc.1+7", "notes": null, "pub_date": null, "platforms": null,
    "url": "https://localhost/one.tar.gz", "signature": "c2ln"})"));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "1.4.0-rc.1+7");
  EXPECT_FALSE(m->notes.has_value());
  EXPECT_FALSE(m->pub_date.has_value());
  EXPECT_FALSE(m->platforms.has_value());
  ASSERT_TRUE(m->package.has_value());
  EXPECT_EQ(m->package->url.href(), "https://localhost/one.tar.gz");
}

TEST(ReleaseManifest, Failures) {
  struct Case {
    const char* json;
    const char* text;  // nullptr: a message of the reader's own
  };
  // Each row is valid JSON, because json::parse would otherwise throw before the reader is
  // reached. Giving both "version" and "name" is refused even when they agree, and a platform
  // entry lacking its url or signature fails the whole manifest.
  constexpr Case kCases[] = {
      {R"({"version": "1.3.0", "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.3.0", "url": "https://a/p", "signature": null})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.3.0", "pub_date": "2024-13-01T00:00:00Z", "url": "https://a/p", "signature": "s"})",
       "invalid value for `pub_date`: the 'month' component is out of range"},
      {R"({"version": "1.3", "url": "https://a/p", "signature": "s"})", nullptr},
      {R"({"version": 13, "url": "https://a/p", "signature": "s"})", nullptr},
      {R"({"url": "https://a/p", "signature": "s"})", nullptr},
      {R"({"version": "1.3.0", "name": "1.3.0", "url": "https://a/p", "signature": "s"})", nullptr},
      {R"({"version": "1.3.0", "url": "not a url", "signature": "s"})", nullptr},
      {R"({"version": "1.3.0", "platforms": []})", nullptr},
      {R"({"version": "1.3.0", "platforms": {"linux-x86_64": {"url": "https://a/p"}}})", nullptr},
      {R"({"version": "1.3.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", nullptr},
      {R"({"version": "1.3.0", "platforms": {"linux-x86_64": "https://a/p"}})", nullptr},
      {R"({"version": "1.3.0", "notes": 7, "url": "https://a/p", "signature": "s"})", nullptr},
      {R"(["1.3.0"])", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto m = read_release_manifest(json::parse(c.json));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, FailureKind::kBadManifest);
    EXPECT_FALSE(m.error().message.empty());
    if (c.text != nullptr) {
      EXPECT_EQ(m.error().message, c.text);
    }
  }
}

TEST(Rfc3339, DateTimes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leap years follow the century rule: 2000 has a 29 February, 1900 does not. Second 60 passes at
  // 23:59 but not at 12:30, and the clock time as written counts: 23:59:60+14:00 is 09:59:60 in
  // UTC and is still accepted.
  constexpr Case kCases[] = {
      {"2024-05-01T12:00:00Z", true},
      {"2024-05-01t12:00:00z", true},
      {"2024-02-29T00:00:00-00:00", true},
      {"2000-02-29T23:59:60.999999999+14:00", true},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-05-01 12:00:00Z", false},
      {"2024-05-01T12:00:00", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:60:00Z", false},
      {"2024-05-01T12:30:60Z", false},
      {"2024-05-01T12:00:00.Z", false},
      {"2024-05-01T12:00:00+2:00", false},
      {"2024-05-01T12:00:00+02:00x", false},
      {"2024-5-01T12:00:00Z", false},
      {"2024-05-01", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = check_rfc3339(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    // The second condition keeps error() from being read when a bad date was wrongly accepted; the
    // EXPECT above has already reported that.
    if (!c.ok && !r.has_value()) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(BoundedJson, DeepNestingAndBadTextAreRefusedWithoutCrashing) {
  // 100 MiB of nested arrays: a recursive reader would run out of stack.
  std::string deep(50u << 20, '[');
  // Closing every bracket makes the text well-formed, so depth is the only ground for refusing it.
  deep.append(50u << 20, ']');
  auto r = parse_json_bounded(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos) << r.error();

  // The limit is inclusive: 128 nested arrays parse, and one more pair around them, 129, does not.
  std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json_bounded(at_limit).has_value());
  std::string over = "[" + at_limit + "]";
  EXPECT_FALSE(parse_json_bounded(over).has_value());

  // In order: a bad byte inside a string, a bad byte before the value, an unclosed object, empty
  // text, and text after a complete value.
  for (const char* bad :
       {"{\"version\": \"1.3.0\xff\"}", "\xfe{}", "{\"a\": 1", "", "{} trailing"}) {
    SCOPED_TRACE(bad);
    auto b = parse_json_bounded(bad);
    ASSERT_FALSE(b.has_value());
    EXPECT_FALSE(b.error().empty());
  }
  // A key twice in one object, at any depth, even with different values or escapes.
  for (const char* twice : {R"({"version": "1.3.0", "version": "9.9.9"})",
                            R"({"platforms": {"linux-x86_64": {"url": "a", "url": "b"}}})",
                            R"([{"a": 1}, {"b": [{"c": 1, "\u0063": 2}]}])"}) {
    SCOPED_TRACE(twice);
    auto d = parse_json_bounded(twice);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().find("duplicate field"), std::string::npos) << d.error();
  }
  // The same key in different objects is fine.
  EXPECT_TRUE(parse_json_bounded(R"({"a": {"url": 1}, "b": {"url": 2}, "url": [{"url": 3}]})"));
  auto ok = parse_json_bounded(R"({"a": [1, {"b": null}]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)["a"][1]["b"].is_null());
}

}  // namespace
}  // namespace quenlo::update
