/*
 * Decides whether a fetched update may be believed, by holding it against a signed release list
 * and a small JSON state file in the data folder. confirm_release_list drives the work: it reads
 * the state, lets check_signed_list verify and judge the list, updates the state, and last
 * compares the fetched release with the manifest in the same signed text. The sequence kept from
 * one run becomes the lower bound for the next, which is how an older list is recognised. The
 * notice functions read only that state, so they need neither network nor list.
 */
#include "update/release_list.h"

#include <quenlo/build_config.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/small_file.h"
#include "update/manifest.h"
#include "update/rollback.h"
#include "update/verify.h"

namespace quenlo::update {
namespace {

namespace chr = std::chrono;

// Has no checks of its own: the caller must know that all `count` characters exist and are digits.
// number("2027-01-05", 5, 2) goes 0, then 1.
int number(std::string_view text, size_t pos, size_t count) {
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// A value of another type reads as absent, so one damaged time does not cost the caller the rest
// of the state.
std::optional<Seconds> read_time(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return Seconds(chr::seconds(value.get<int64_t>()));
}

// Floors to whole days in UTC, so the date can differ from the user's local one. 1799107200 gives
// 2027-01-05.
std::string day_text(Seconds at) {
  const chr::year_month_day day{chr::floor<chr::days>(at)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// The largest sequence: every integer up to it is exact in any JSON reader.
constexpr int64_t kMaxSequence = int64_t{1} << 53;

}  // namespace

// The environment can only switch the requirement on, and only in a development build; a build
// made with kRequireSignedManifest never looks at it.
bool signed_list_required() {
  if (build::kRequireSignedManifest) return true;
  if (build::kDevelopmentBuild) {
    const char* value = std::getenv("QUENLO_REQUIRE_SIGNED_LIST");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }
  return false;
}

Seconds list_clock() {
  if (build::kDevelopmentBuild) {
    if (const char* value = std::getenv("QUENLO_LIST_CLOCK")) {
      char* end = nullptr;
      const long long at = std::strtoll(value, &end, 10);
      // The whole variable must be one positive number: "12x", "" and "0" fall through to the
      // system clock.
      if (end != value && *end == '\0' && at > 0) return Seconds(chr::seconds(at));
    }
  }
  return chr::floor<chr::seconds>(chr::system_clock::now());
}

// check_rfc3339 must come first: everything after it indexes the text without bounds checks.
tl::expected<Seconds, std::string> parse_rfc3339_time(std::string_view text) {
  if (auto valid = check_rfc3339(text); !valid) return tl::unexpected(valid.error());
  // The form is checked: fixed positions up to the seconds, then an optional fraction.
  const chr::year_month_day day{chr::year(number(text, 0, 4)),
                                chr::month(static_cast<unsigned>(number(text, 5, 2))),
                                chr::day(static_cast<unsigned>(number(text, 8, 2)))};
  Seconds at = chr::sys_days(day) + chr::hours(number(text, 11, 2)) +
               chr::minutes(number(text, 14, 2)) + chr::seconds(number(text, 17, 2));
  // Index 19 is just past "YYYY-MM-DDTHH:MM:SS". Reading there, and the loop over the fraction,
  // rely on the checked form having a zone after the seconds, since a string_view has no
  // terminator to stop at.
  size_t pos = 19;
  if (text[pos] == '.') {
    ++pos;
    while (text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  if (text[pos] == '+' || text[pos] == '-') {
    const auto offset =
        chr::hours(number(text, pos + 1, 2)) + chr::minutes(number(text, pos + 4, 2));
    // Local time east of UTC is ahead of it, so a plus offset is subtracted: 02:00:00+02:00
    // becomes 00:00:00 UTC.
    at = text[pos] == '+' ? at - offset : at + offset;
  }
  return at;
}

// Judges only the form and range of the fields. An `expires` already in the past is accepted here;
// check_signed_list refuses it afterwards.
tl::expected<ListFields, UpdateFailure> read_list_fields(const nlohmann::json& list, Seconds now) {
  if (!list.is_object()) return fail(FailureKind::kListFields, "the release list is no object");
  ListFields fields;
  const auto sequence = list.find("sequence");
  if (sequence == list.end() || sequence->is_null())
    return fail(FailureKind::kListFields, "the release list has no `sequence`");
  // The type test keeps 7.5 and 1e300 out of the integer reads. Large values are compared as
  // unsigned first, because 18446744073709551615 would turn into -1 as an int64_t.
  if (!sequence->is_number_integer() ||
      (sequence->is_number_unsigned() && sequence->get<uint64_t>() > uint64_t{kMaxSequence}) ||
      sequence->get<int64_t>() < 0 || sequence->get<int64_t>() > kMaxSequence) {
    return fail(FailureKind::kListFields,
                "invalid value for `sequence`: expected a whole number from 0 to 2^53");
  }
  fields.sequence = sequence->get<int64_t>();

  const auto expires = list.find("expires");
  if (expires == list.end() || expires->is_null())
    return fail(FailureKind::kListFields, "the release list has no `expires`");
  if (!expires->is_string())
    return fail(FailureKind::kListFields, "invalid value for `expires`: expected a string");
  auto at = parse_rfc3339_time(expires->get_ref<const std::string&>());
  if (!at) return fail(FailureKind::kListFields, "invalid value for `expires`: " + at.error());
  // With `now` at 2027-01-05 the last accepted moment is 2028-01-06, 366 days on, at the same time
  // of day.
  if (*at > now + kMaxListLifetime) {
    return fail(FailureKind::kListFields,
                "invalid value for `expires`: " + expires->get<std::string>() +
                    " is more than a year away");
  }
  fields.expires = *at;

  // read_release_manifest has checked "pub_date" already; one that does not read here
  // is simply not used.
  if (const auto published = list.find("pub_date");
      published != list.end() && published->is_string()) {
    if (auto when = parse_rfc3339_time(published->get_ref<const std::string&>()))
      fields.published = *when;
  }
  return fields;
}

// The order matters: nothing in the text is parsed until the signature over its exact bytes has
// verified. `highest` is the caller's kept sequence; this function changes no state.
tl::expected<ListFields, UpdateFailure> check_signed_list(std::string_view pubkey,
                                                          const SignedList& list, Seconds now,
                                                          int64_t highest) {
  if (list.signature.empty())
    return fail(FailureKind::kListUnsigned, "the release list came without a signature");
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(list.text.data()),
                                       list.text.size());
  // The list's trusted comment names no version; one that does cannot be a list's.
  if (auto verified = verify_signature(pubkey, base64::encode(list.signature), bytes, "", false);
      !verified) {
    UpdateFailure failure = std::move(verified.error());
    // Both kinds become kListSignature so that callers can tell a bad list from a bad package.
    // Other kinds, such as kKeyMismatch, pass through unchanged.
    if (failure.kind == FailureKind::kVersionMismatch) failure.kind = FailureKind::kListSignature;
    if (failure.kind == FailureKind::kSignature) failure.kind = FailureKind::kListSignature;
    failure.message = "the release list's signature: " + failure.message;
    return tl::unexpected(std::move(failure));
  }
  auto json = parse_json_bounded(list.text);
  if (!json)
    return fail(FailureKind::kListFields, "the release list does not read: " + json.error());
  auto fields = read_list_fields(*json, now);
  if (!fields) return tl::unexpected(fields.error());
  // With `now` at 2027-01-05T00:00:00Z, a list published at 2027-01-06T00:00:00Z still passes and
  // one second later does not. A list without a readable `pub_date` skips this test.
  if (fields->published && *fields->published > now + kClockSlack) {
    return fail(FailureKind::kClockWrong, "the release list was published on " +
                                              day_text(*fields->published) +
                                              ", after this computer's date " + day_text(now));
  }
  // The moment of expiry itself already counts as expired.
  if (fields->expires <= now) {
    return fail(FailureKind::kListExpired,
                "the release list expired on " + day_text(fields->expires));
  }
  // An equal sequence passes, since the same list is fetched again until a new one is published.
  if (fields->sequence < highest) {
    return fail(FailureKind::kListReplayed,
                "the release list's sequence " + std::to_string(fields->sequence) +
                    " is lower than " + std::to_string(highest) + ", accepted before");
  }
  return fields;
}

// `state` stays empty and is what every refusal returns; `read` is filled only once the sequence
// has proved valid, so no half-read state gets out.
ListState read_list_state(const std::filesystem::path& data_folder) {
  ListState state;
  auto text = support::read_small_file(data_folder / kListStateName, kMaxListStateBytes,
                                       {.owner = support::Owner::kThisUser});
  if (!text) return state;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends at the next line.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return state;
  const auto sequence = json.find("sequence");
  if (sequence == json.end() || !sequence->is_number_integer() ||
      (sequence->is_number_unsigned() && sequence->get<uint64_t>() > uint64_t{kMaxSequence}) ||
      sequence->get<int64_t>() < 0 || sequence->get<int64_t>() > kMaxSequence) {
    return state;
  }
  ListState read;
  read.sequence = sequence->get<int64_t>();
  if (auto it = json.find("confirmed"); it != json.end()) read.confirmed = read_time(*it);
  if (auto it = json.find("first_check"); it != json.end()) read.first_check = read_time(*it);
  if (auto it = json.find("clock_wrong"); it != json.end() && it->is_boolean())
    read.clock_wrong = it->get<bool>();
  if (auto it = json.find("last_failure"); it != json.end() && it->is_string())
    read.last_failure = it->get<std::string>();
  return read;
}

tl::expected<void, std::string> write_list_state(const std::filesystem::path& data_folder,
                                                 const ListState& state) {
  nlohmann::json json = {{"sequence", state.sequence},
                         {"clock_wrong", state.clock_wrong},
                         {"last_failure", state.last_failure}};
  // An unset time is left out of the file, and read_list_state turns the missing key back into an
  // empty optional. Times are stored as Unix seconds.
  if (state.confirmed) json["confirmed"] = state.confirmed->time_since_epoch().count();
  if (state.first_check) json["first_check"] = state.first_check->time_since_epoch().count();
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  // The reader takes only a regular file; whatever else lies there (a link, which the
  // writer would write through, a FIFO) is put aside rather than written into.
  const auto path = data_folder / kListStateName;
  // symlink_status looks at the link itself; status would follow it and report a link to a regular
  // file as regular.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    std::filesystem::remove(path, ec);
  auto written = support::write_file_atomically(data_folder / kListStateName, json.dump() + "\n",
                                                support::Access::Private);
  if (!written) return tl::unexpected(written.error().message);
  return {};
}

// These strings are written to the state file and compared by tests, so changing one changes
// stored data. Kinds without a case, such as kTransport, become "other".
std::string failure_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::kListUnsigned:
      return "list-unsigned";
    case FailureKind::kListSignature:
      return "list-signature";
    case FailureKind::kListFields:
      return "list-fields";
    case FailureKind::kListExpired:
      return "list-expired";
    case FailureKind::kListReplayed:
      return "list-replayed";
    case FailureKind::kClockWrong:
      return "clock-wrong";
    case FailureKind::kKeyMismatch:
      return "key-mismatch";
    case FailureKind::kSignature:
      return "signature";
    default:
      return "other";
  }
}

// Each path out calls keep() after its last change to the state; a new early return must do the
// same or the run leaves no trace.
FetchOutcome confirm_release_list(const ListCheck& check, const std::optional<SignedList>& list,
                                  FetchOutcome fetched) {
  ListState state = read_list_state(check.data_folder);
  const ListState before = state;
  if (!state.first_check) state.first_check = check.now;
  auto keep = [&] {
    // An unchanged state is not written again, and a failed write does not alter the outcome of
    // the check.
    if (state != before) (void)write_list_state(check.data_folder, state);
  };
  if (!list) {
    if (fetched && fetched->has_value()) (*fetched)->package = PackageBytes();
    // Even a successful "nothing newer" becomes a failure, because no signed list backs it. A
    // fetch that had already failed keeps its own error, so `fetched` holds an error from here on.
    if (fetched)
      fetched = fail(FailureKind::kListUnsigned, "the fetcher brought no signed release list");
    state.last_failure = failure_name(fetched.error().kind);
    keep();
    return fetched;
  }
  auto fields = check_signed_list(check.pubkey, *list, check.now, state.sequence);
  if (!fields) {
    // Only a good list clears this flag again, further down; other failures in between leave the
    // warning standing.
    if (fields.error().kind == FailureKind::kClockWrong) state.clock_wrong = true;
    state.last_failure = failure_name(fields.error().kind);
    keep();
    return tl::unexpected(std::move(fields.error()));
  }
  state.sequence = std::max(state.sequence, fields->sequence);
  // The list itself is valid at this point, so it counts as confirmed even when the fetch failed
  // or brought no release.
  state.confirmed = check.now;
  state.clock_wrong = false;
  state.last_failure = fetched ? "" : failure_name(fetched.error().kind);
  if (!fetched || !fetched->has_value()) {
    keep();
    return fetched;
  }

  // The release must be the one the signed list names: its version, and the signature of
  // one of its packages (which the installation checks the package against).
  const AvailableUpdate& release = (**fetched).release;
  // Dereferenced without a test because check_signed_list has already parsed this same text
  // successfully.
  auto manifest = read_release_manifest(*parse_json_bounded(list->text));
  // Semver precedence ignores build metadata, so 1.3.0+a and 1.3.0+b compare equal; comparing the
  // texts as well tells them apart.
  bool named = manifest && semver::compare(manifest->version, release.version) == 0 &&
               manifest->version.to_string() == release.version.to_string();
  if (named) {
    named = false;
    // A match with the signature of any listed platform is enough; the platform's key is not
    // compared. A manifest with neither form names nothing.
    if (manifest->platforms) {
      for (const auto& [key, entry] : *manifest->platforms)
        named = named || entry.signature == release.signature;
    } else if (manifest->package) {
      named = manifest->package->signature == release.signature;
    }
  }
  // The new sequence and confirmation time are still kept, since the list was good and only the
  // release did not match it.
  if (!named) {
    state.last_failure = failure_name(FailureKind::kListSignature);
    keep();
    return fail(FailureKind::kListSignature, "the fetched release " + release.version.to_string() +
                                                 " is not the one the signed release list names");
  }
  keep();
  return fetched;
}

// The clock warning goes first, because a wrong clock makes the day count below meaningless.
std::optional<std::string> list_notice(const ListState& state, Seconds now) {
  if (state.clock_wrong) return std::string(kClockWrongNotice);
  const auto since = state.confirmed ? state.confirmed : state.first_check;
  // Exactly 14 days is still silent; one second more gives the notice. A state with neither time
  // gives none.
  if (!since || now - *since <= kUnconfirmedLimit) return std::nullopt;
  return "Updates have not been confirmed since " + day_text(*since);
}

std::string update_list_notice() {
  if (!signed_list_required()) return {};
  return list_notice(read_list_state(program_data_folder()), list_clock()).value_or("");
}

}  // namespace quenlo::update
