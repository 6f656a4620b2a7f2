/*
 * Turns the text of a release manifest into a checked ReleaseManifest in two separate stages.
 * parse_json_bounded scans the raw text for nesting depth and repeated keys before it builds a
 * JSON tree, and read_release_manifest takes such a tree and checks it field by field. Neither
 * calls the other, so the depth and duplicate-key rules hold for a manifest only if its tree came
 * from the first stage. Problems come back as values, and the first one found ends the work. A
 * manifest that is accepted carries either a map of platform entries or one single package.
 */
#include "update/manifest.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace quenlo::update {
namespace {

tl::unexpected<UpdateFailure> fail(std::string message) {
  return tl::unexpected(UpdateFailure{FailureKind::kBadManifest, std::move(message)});
}

// A member, or nullptr when it is missing or JSON null.
const nlohmann::json* optional_member(const nlohmann::json& object, std::string_view key) {
  // The returned pointer refers into the caller's object, so it is usable only while that object
  // lives unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Has three outcomes: an error for a value of the wrong type, success holding nullopt for a
// missing or null member, and success holding the text. Callers therefore test twice, first the
// expected and then the optional inside it. An empty string counts as present.
tl::expected<std::optional<std::string>, UpdateFailure> optional_string(
    const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = optional_member(object, key);
  if (m == nullptr) return std::nullopt;
  if (!m->is_string())
    return fail("invalid type for `" + std::string(key) + "`: expected a string");
  return m->get<std::string>();
}

// Both members are required here, although optional_string tolerates their absence. The where
// argument is the path of the entry, such as "platforms.abc", and serves only to make the messages
// point at the entry that failed.
tl::expected<PlatformEntry, UpdateFailure> read_entry(const nlohmann::json& value,
                                                      std::string_view where) {
  if (!value.is_object())
    return fail("invalid type for `" + std::string(where) + "`: expected an object");
  auto url_text = optional_string(value, "url");
  if (!url_text) return tl::unexpected(url_text.error());
  if (!*url_text) return fail("missing field `url` in `" + std::string(where) + "`");
  auto signature = optional_string(value, "signature");
  if (!signature) return tl::unexpected(signature.error());
  if (!*signature) return fail("missing field `signature` in `" + std::string(where) + "`");
  auto url = url::parse(**url_text);
  if (!url)
    return fail("invalid value for `url` in `" + std::string(where) + "`: " + url.error().message);
  return PlatformEntry{std::move(*url), std::move(**signature)};
}

// Gives plain text without a FailureKind, so that read_release_manifest can put the field name in
// front and wrap it through fail.
tl::unexpected<std::string> bad(const char* message) {
  return tl::unexpected(std::string(message));
}

// Reads exactly count decimal digits at pos, with no sign or space allowed: "07" gives 7, while
// "7" and "+7" fail. When the text is too short, out is left unwritten, so it may be read only
// after a true result.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Counts depth as the SAX events arrive and stops the parse at the limit; builds nothing.
class DepthCheck : public nlohmann::json::json_sax_t {
 public:
  explicit DepthCheck(size_t max_depth) : m_max(max_depth) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(true); }
  // A key event comes only directly inside an open object, so the last slot holds a set and the
  // dereference is valid. Once a nested value closes, its slot is gone and the outer object's set
  // is last again.
  bool key(string_t& name) override {
    // Which of two equal keys counts is a guess every reader makes differently, so an
    // object that has one twice is refused, at any depth.
    if (!m_keys.back()->insert(name).second) {
      m_error = "duplicate field `" + name + "`";
      return false;
    }
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    m_error = e.what();
    return false;
  }
  const std::string& error() const { return m_error; }

 private:
  bool enter(bool object) {
    // With a limit of 2, [[1]] passes and [[[1]]] stops at its third bracket. A bare scalar has
    // depth 0. Returning false from an event ends the parse.
    if (++m_depth > m_max) {
      m_error =
          "recursion limit exceeded: JSON nested deeper than " + std::to_string(m_max) + " levels";
      return false;
    }
    // Arrays get a slot too, though an empty one, so that leave can pop one without knowing which
    // kind of container closed.
    m_keys.emplace_back();
    if (object) m_keys.back().emplace();
    return true;
  }
  bool leave() {
    --m_depth;
    m_keys.pop_back();
    return true;
  }
  size_t m_max;
  size_t m_depth = 0;
  // The keys seen so far in each open object (nothing for an open array).
  std::vector<std::optional<std::unordered_set<std::string>>> m_keys;
  std::string m_error;
};

}  // namespace

// https://www.rfc-editor.org/rfc/rfc3339#section-5.6
//   date-time = full-date "T" full-time, with "t" also allowed (section 5.6, NOTE);
//   full-date = YYYY-MM-DD; partial-time = HH:MM:SS[.frac]; offset = "Z" / ("+"/"-") HH:MM.
tl::expected<void, std::string> check_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Every field up to the seconds sits at a fixed offset. The size test must come before the
  // index, because digits only vouches for the characters it read itself.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-')
    return bad("the 'year' component could not be parsed");
  if (!digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-')
    return bad("the 'month' component could not be parsed");
  // Must precede the kDays lookup below, which uses month - 1 as its index.
  if (month < 1 || month > 12) return bad("the 'month' component is out of range");
  if (!digits(s, 8, 2, day)) return bad("the 'day' component could not be parsed");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, while 1900 is not, being divisible by 100 but not by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return bad("the 'day' component is out of range");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't'))
    return bad("a 'T' separator was expected between date and time");
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':')
    return bad("the 'hour' component could not be parsed");
  if (hour > 23) return bad("the 'hour' component is out of range");
  if (!digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':')
    return bad("the 'minute' component could not be parsed");
  if (minute > 59) return bad("the 'minute' component is out of range");
  if (!digits(s, 17, 2, second)) return bad("the 'second' component could not be parsed");
  // A leap second can only be the last second of a minute.
  if (second > 60 || (second == 60 && minute != 59))
    return bad("the 'second' component is out of range");
  // The date, separator and time take exactly 19 characters; what follows varies in length. A
  // fraction needs at least one digit and may have more without limit.
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad("the 'subsecond' component could not be parsed");
  }
  if (pos >= s.size()) return bad("the 'offset' component is missing");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad("the 'offset' component could not be parsed");
    }
    if (oh > 23 || om > 59) return bad("the 'offset' component is out of range");
    // An offset such as "+05:30" is six characters, with its colon at pos + 3.
    pos += 6;
  } else {
    return bad("the 'offset' component could not be parsed");
  }
  // Without this, text that merely begins with a valid date-time would pass.
  if (pos != s.size()) return bad("unexpected trailing characters");
  return {};
}

tl::expected<nlohmann::json, std::string> parse_json_bounded(std::string_view text,
                                                             size_t max_depth) {
  DepthCheck check(max_depth);
  // The SAX pass is iterative and allocates nothing per level.
  if (!nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, true)) {
    return tl::unexpected(check.error().empty() ? std::string("invalid JSON") : check.error());
  }
  try {
    // Parses the text a second time, now building the tree. The scan has to come first, since this
    // parse sets no depth limit and would merge repeated keys silently.
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<ReleaseManifest, UpdateFailure> read_release_manifest(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type: expected a release manifest object");
  ReleaseManifest m;

  // "version", or its alias "name"; any number of leading "v" characters are dropped.
  const nlohmann::json* version = optional_member(value, "version");
  const nlohmann::json* name = optional_member(value, "name");
  // Null counts as absent, so a null "version" beside a "name" of "1.2.0" is accepted and uses the
  // name. Two non-null members are refused even when they are equal.
  if (version != nullptr && name != nullptr) return fail("duplicate field `version`");
  if (version == nullptr) version = name;
  if (version == nullptr) return fail("missing field `version`");
  if (!version->is_string()) return fail("invalid type for `version`: expected a string");
  // A view into the string held by value, so dropping the prefix copies nothing and leaves the
  // JSON untouched.
  std::string_view text = version->get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = semver::parse(text);
  if (!parsed) return fail("invalid value for `version`: " + parsed.error().message);
  m.version = std::move(*parsed);

  auto notes = optional_string(value, "notes");
  if (!notes) return tl::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(value, "pub_date");
  if (!pub_date) return tl::unexpected(pub_date.error());
  if (*pub_date) {
    auto ok = check_rfc3339(**pub_date);
    if (!ok) return fail("invalid value for `pub_date`: " + ok.error());
    // The date is only checked; its original text is what gets stored.
    m.pub_date = std::move(*pub_date);
  }

  // A rollout that cannot be read keeps the release from everyone rather than giving it
  // to everyone.
  if (const nlohmann::json* rollout = optional_member(value, "rollout")) {
    // Accepts integers and fractions, so 0, 12.5 and 100 pass, but the string "50" does not.
    // Writing the range as a negated test also refuses NaN, for which both comparisons are false.
    if (!rollout->is_number() || !(rollout->get<double>() >= 0 && rollout->get<double>() <= 100))
      return fail("invalid value for `rollout`: expected a percentage from 0 to 100");
    m.rollout = rollout->get<double>();
  }

  // A non-null "platforms" decides the shape: top-level "url" and "signature" are then not looked
  // at, and an empty object yields an empty map. One bad entry rejects the whole manifest, even if
  // the others are sound.
  if (const nlohmann::json* platforms = optional_member(value, "platforms")) {
    if (!platforms->is_object()) return fail("invalid type for `platforms`: expected an object");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, entry] : platforms->items()) {
      auto e = read_entry(entry, "platforms." + key);
      if (!e) return tl::unexpected(e.error());
      entries.emplace(key, std::move(*e));
    }
    m.platforms = std::move(entries);
    return m;
  }

  // The single-package shape.
  auto url_text = optional_string(value, "url");
  if (!url_text) return tl::unexpected(url_text.error());
  if (!*url_text) return fail("the `url` field was not set on the updater response");
  auto signature = optional_string(value, "signature");
  if (!signature) return tl::unexpected(signature.error());
  if (!*signature) return fail("the `signature` field was not set on the updater response");
  auto url = url::parse(**url_text);
  if (!url) return fail("invalid value for `url`: " + url.error().message);
  m.package = PlatformEntry{std::move(*url), std::move(**signature)};
  return m;
}

}  // namespace quenlo::update
