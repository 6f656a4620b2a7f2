// The signed release list: latest.json with a detached minisign signature served beside
// it (latest.json.minisig), an expiry ("expires", RFC 3339) and a publication number
// ("sequence"). When the build requires it, the program takes a list only when the
// signature verifies with its own key, the list has not expired and its sequence is not
// lower than the highest one accepted here before; so a server, mirror or cache that
// answers 204 or an old list can no longer keep the program on an old release unseen.
//
// The highest sequence and the time the last valid list was seen are kept in the data
// folder (kListStateName), private, through the atomic writer, and read through the
// bounded reader; a file there that is not the program's own regular, well-formed file
// counts as none.
//
// Threads: plain functions on the calling thread (the update thread, and the main thread
// for the notice).
// Ownership: every value is the caller's; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "update/routine.h"
#include "update/types.h"

namespace quenlo::update {

using Seconds = std::chrono::sys_seconds;

// The signature's URL is the list's with this appended to its path.
inline constexpr char kListSignatureSuffix[] = ".minisig";
// The largest signed list and signature read (a list is a few hundred bytes).
inline constexpr size_t kMaxSignedListBytes = 64 * 1024;
inline constexpr size_t kMaxListSignatureBytes = 4096;
// An "expires" further ahead than this is refused: a list that never expires could
// freeze the program as well as an unsigned one.
inline constexpr std::chrono::days kMaxListLifetime{366};
// A list published more than this after the computer's time means the clock is wrong.
inline constexpr std::chrono::hours kClockSlack{24};
// With no valid list for longer than this, About and the tray say so.
inline constexpr std::chrono::days kUnconfirmedLimit{14};
// The state file in the data folder, and the largest one read.
inline constexpr char kListStateName[] = "release-list.json";
inline constexpr size_t kMaxListStateBytes = 4096;

// Whether this build requires a signed list: always in release builds; in development
// builds when built so, or when QUENLO_REQUIRE_SIGNED_LIST=1 is in the environment.
bool signed_list_required();

// The time the list is judged by: the system clock; in development builds
// QUENLO_LIST_CLOCK (Unix seconds) replaces it, for tests.
Seconds list_clock();

// The fields the signed list adds to the manifest.
struct ListFields {
  int64_t sequence = 0;
  Seconds expires;
  std::optional<Seconds> published;  // "pub_date", when present
};

// An RFC 3339 date-time as a point in time (fractions of a second dropped).
[[nodiscard]] tl::expected<Seconds, std::string> parse_rfc3339_time(std::string_view text);

// "sequence" must be a whole number from 0 to 2^53, "expires" an RFC 3339 date-time no
// more than kMaxListLifetime after `now`; kListFields otherwise, with what is wrong.
[[nodiscard]] tl::expected<ListFields, UpdateFailure> read_list_fields(const nlohmann::json& list,
                                                                       Seconds now);

// Checks a served list: the signature verifies with `pubkey` (the Base64 text of the
// program's minisign public key; kListUnsigned for none, kListSignature or the
// verifier's kinds otherwise), the list reads, it was not published more than
// kClockSlack after `now` (kClockWrong), it has not expired (kListExpired) and its
// sequence is not lower than `highest` (kListReplayed).
[[nodiscard]] tl::expected<ListFields, UpdateFailure> check_signed_list(std::string_view pubkey,
                                                                        const SignedList& list,
                                                                        Seconds now,
                                                                        int64_t highest);

// What the data folder keeps about the lists seen.
struct ListState {
  int64_t sequence = 0;              // the highest sequence accepted
  std::optional<Seconds> confirmed;  // when a valid list was last seen
  std::optional<Seconds> first_check;
  bool clock_wrong = false;  // the last list seen said this computer's clock is wrong
  // What the last run met, for whoever looks into the folder (failure_name); empty after a
  // good list.
  std::string last_failure;
  friend bool operator==(const ListState&, const ListState&) = default;
};

// The state in `data_folder`. A missing file, and one that is not a regular file of this
// user, is larger than kMaxListStateBytes or does not read, is an empty state.
ListState read_list_state(const std::filesystem::path& data_folder);
[[nodiscard]] tl::expected<void, std::string> write_list_state(
    const std::filesystem::path& data_folder, const ListState& state);

// A short fixed name of a failure kind ("list-expired", "list-replayed", ...; "other" for
// the kinds before the list's), as the state keeps it.
std::string failure_name(FailureKind kind);

// The program's own step on what a fetcher brought: checks `list` (check_signed_list),
// keeps the state, and passes `fetched` on only when the list is good and names the
// release fetched (its version and package signature). Without `list` a fetch that
// succeeded fails with kListUnsigned. The state is written on every run, so the time of
// the first check and the clock warning are kept too.
struct ListCheck {
  std::string pubkey;
  std::filesystem::path data_folder;
  Seconds now;
};
FetchOutcome confirm_release_list(const ListCheck& check, const std::optional<SignedList>& list,
                                  FetchOutcome fetched);

// The line About and the tray show, if any: the clock warning, or "Updates have not been
// confirmed since <date>" (the date as YYYY-MM-DD, UTC) when no valid list was seen for
// longer than kUnconfirmedLimit since the last one (or since the first check).
inline constexpr char kClockWrongNotice[] =
    "Updates cannot be confirmed: this computer's clock seems to be wrong";
std::optional<std::string> list_notice(const ListState& state, Seconds now);
// The same for this program's data folder and clock, empty when the build does not
// require a signed list or there is nothing to say: the tray menu's line.
std::string update_list_notice();

}  // namespace quenlo::update
