/*
 * Tests the signed release list from single fields up to the whole confirmation step, mostly as
 * tables of cases run against a fixed time, kNow. Lists are signed by the real minisign tool
 * through the helpers in minisign_testing.h, so the verifier sees genuine signatures and the tool
 * must be installed. State is written to and read back from real files in a temporary folder,
 * which lets the tests put links, FIFOs and foreign files in its place.
 */
#include "update/release_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "update/minisign_testing.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 2027-01-05T00:00:00Z
const Seconds kNow{std::chrono::seconds(1'799'107'200)};

// The three accepted texts name one instant: 02:00 at +02:00, and 23:30 the evening before at
// -00:30, are both midnight UTC. The .999 checks that a fraction is dropped and not rounded up.
TEST(ReleaseListTest, TimesRead) {
  struct Case {
    const char* text;
    int64_t unix_seconds;  // -1: refused
  };
  constexpr Case kCases[] = {
      {"2027-01-05T00:00:00Z", 1'799'107'200},
      {"2027-01-05T02:00:00+02:00", 1'799'107'200},
      {"2027-01-04T23:30:00.999-00:30", 1'799'107'200},
      {"2027-01-05", -1},
      {"2027-02-30T00:00:00Z", -1},
      {"2027-01-05T00:00:00Z trailing", -1},
      {"", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto at = parse_rfc3339_time(c.text);
    // The -1 serves as a marker, so this table cannot hold a time before 1970 as an accepted case.
    if (c.unix_seconds < 0) {
      EXPECT_FALSE(at);
    } else {
      ASSERT_TRUE(at) << at.error();
      EXPECT_EQ(at->time_since_epoch().count(), c.unix_seconds);
    }
  }
}

// Each refused case breaks one field and leaves the other valid, so the message part shows which
// check answered.
TEST(ReleaseListTest, FieldsRead) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    const char* message_part;
  };
  // 9007199254740993 is 2^53 + 1, the first value past the limit. 2028-01-07 lies 367 days after
  // kNow, one more than kMaxListLifetime allows.
  const Case kCases[] = {
      {"good", R"({"sequence": 7, "expires": "2027-01-12T00:00:00Z"})", true, ""},
      {"sequence zero", R"({"sequence": 0, "expires": "2027-01-12T00:00:00Z"})", true, ""},
      {"no sequence", R"({"expires": "2027-01-12T00:00:00Z"})", false, "no `sequence`"},
      {"null sequence", R"({"sequence": null, "expires": "2027-01-12T00:00:00Z"})", false,
       "no `sequence`"},
      {"no expires", R"({"sequence": 7})", false, "no `expires`"},
      {"sequence as text", R"({"sequence": "7", "expires": "2027-01-12T00:00:00Z"})", false,
       "`sequence`"},
      {"fractional sequence", R"({"sequence": 7.5, "expires": "2027-01-12T00:00:00Z"})", false,
       "`sequence`"},
      {"negative sequence", R"({"sequence": -1, "expires": "2027-01-12T00:00:00Z"})", false,
       "`sequence`"},
      {"huge sequence", R"({"sequence": 18446744073709551615, "expires": "2027-01-12T00:00:00Z"})",
       false, "`sequence`"},
      {"beyond 2^53", R"({"sequence": 9007199254740993, "expires": "2027-01-12T00:00:00Z"})", false,
       "`sequence`"},
      {"huge float", R"({"sequence": 1e300, "expires": "2027-01-12T00:00:00Z"})", false,
       "`sequence`"},
      {"expires not text", R"({"sequence": 7, "expires": 1799107200})", false, "`expires`"},
      {"expires malformed", R"({"sequence": 7, "expires": "next tuesday"})", false, "`expires`"},
      {"expires a date only", R"({"sequence": 7, "expires": "2027-01-12"})", false, "`expires`"},
      {"expires far in the future", R"({"sequence": 7, "expires": "9999-12-31T23:59:59Z"})", false,
       "more than a year away"},
      {"expires just over a year", R"({"sequence": 7, "expires": "2028-01-07T00:00:00Z"})", false,
       "more than a year away"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto json = nlohmann::json::parse(c.json, nullptr, false);
    auto fields = read_list_fields(json, kNow);
    EXPECT_EQ(fields.has_value(), c.ok);
    // The message part is looked at only for refusals; the accepted cases leave it empty.
    if (!fields) {
      EXPECT_EQ(fields.error().kind, FailureKind::kListFields);
      EXPECT_NE(fields.error().message.find(c.message_part), std::string::npos)
          << fields.error().message;
    }
  }
  // An expiry of the length of a huge string is refused without being read as a date.
  nlohmann::json huge = {{"sequence", 1}, {"expires", std::string(1 << 20, '9')}};
  EXPECT_FALSE(read_list_fields(huge, kNow));
}

// Gives each test its own folder and the development key. Tests sign with m_key and check with its
// public half, unless a case wants a mismatch.
class SignedListTest : public ::testing::Test {
 protected:
  // Signs the file's bytes and returns exactly those bytes, since formatting the JSON anew could
  // break the signature. The Base64 that sign returns is ignored: SignedList carries the plain
  // signature text, which check_signed_list encodes itself. Each call overwrites the same two
  // files, so the result holds their contents and not paths.
  SignedList signed_list(const nlohmann::json& list, const testing::MinisignKey& key,
                         const std::string& comment = "file:latest.json") {
    const fs::path file = m_dir / "latest.json";
    write_file(file, list.dump(2));
    testing::sign(m_dir, key, file, comment);
    return {read_file(file), read_file(file.string() + ".minisig")};
  }

  TempDir m_dir;
  testing::MinisignKey m_key = testing::dev_key();
};

TEST_F(SignedListTest, EachFaultHasItsKind) {
  const auto other_key = testing::make_key(m_dir, "other");
  const nlohmann::json good = {{"version", "1.3.0"},
                               {"pub_date", "2027-01-04T00:00:00Z"},
                               {"expires", "2027-01-11T00:00:00Z"},
                               {"sequence", 5},
                               {"url", "https://localhost/p.tar.gz"},
                               {"signature", "c2ln"}};
  // Works on a copy of the good list, so each case differs from it in one field only.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json list = good;
    list[key] = std::move(value);
    return list;
  };
  struct Case {
    const char* name;
    SignedList list;
    int64_t highest;
    std::optional<FailureKind> kind;
  };
  SignedList tampered = signed_list(good, m_key);
  // Relies on dump(2) writing one space after the colon; the 13 characters replaced are
  // `"sequence": 5`. The new value 9 is higher and would be acceptable, so only the signature can
  // give the change away.
  tampered.text.replace(tampered.text.find("\"sequence\": 5"), 13, "\"sequence\": 9");
  // The bounds come in pairs: sequence 5 passes against a highest of 5 and fails against 6, and a
  // list expiring exactly at kNow is already expired. A publication 23 hours ahead passes, while
  // 24 hours and one second is blamed on the clock.
  const Case cases[] = {
      {"good", signed_list(good, m_key), 5, std::nullopt},
      {"lower highest", signed_list(good, m_key), 0, std::nullopt},
      {"unsigned", {good.dump(2), ""}, 0, FailureKind::kListUnsigned},
      {"signed by another key", signed_list(good, other_key), 0, FailureKind::kKeyMismatch},
      {"changed after signing", tampered, 0, FailureKind::kListSignature},
      {"signature that is no minisign text",
       {good.dump(2), "<html>not found</html>"},
       0,
       FailureKind::kMinisignEncoding},
      {"a package's signature (it names a version)",
       signed_list(good, m_key, "file:latest.json\tversion:1.3.0"), 0, FailureKind::kListSignature},
      {"stale", signed_list(with("expires", "2027-01-04T23:59:59Z"), m_key), 0,
       FailureKind::kListExpired},
      {"expires now", signed_list(with("expires", "2027-01-05T00:00:00Z"), m_key), 0,
       FailureKind::kListExpired},
      {"replayed", signed_list(good, m_key), 6, FailureKind::kListReplayed},
      {"future-dated", signed_list(with("pub_date", "2027-01-06T00:00:01Z"), m_key), 0,
       FailureKind::kClockWrong},
      {"published within a day ahead", signed_list(with("pub_date", "2027-01-05T23:00:00Z"), m_key),
       0, std::nullopt},
      {"no sequence", signed_list(with("sequence", nullptr), m_key), 0, FailureKind::kListFields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_signed_list(m_key.pubkey_b64, c.list, kNow, c.highest);
    // An empty kind means the list must be accepted; those cases all carry sequence 5.
    if (!c.kind) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->sequence, 5);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, *c.kind) << checked.error().message;
    }
  }
}

// All steps share one data folder and run in order: the first call stores sequence 5, which the
// later cases depend on.
TEST_F(SignedListTest, ConfirmKeepsTheHighestSequenceAndNamesTheRelease) {
  const fs::path data = m_dir / "data";
  const nlohmann::json list = {{"version", "1.3.0"},
                               {"expires", "2027-01-11T00:00:00Z"},
                               {"sequence", 5},
                               {"url", "https://localhost/p.tar.gz"},
                               {"signature", "c2ln"}};
  const ListCheck check{m_key.pubkey_b64, data, kNow};
  // Builds what a fetcher would hand over, with only the two fields that are compared with the
  // list filled in.
  auto release = [](const char* version, const char* signature) {
    FetchedRelease fetched;
    fetched.release.version = *semver::parse(version);
    fetched.release.signature = signature;
    return FetchOutcome(std::optional<FetchedRelease>(std::move(fetched)));
  };

  // A good list: the release passes and the sequence is kept.
  auto passed = confirm_release_list(check, signed_list(list, m_key), release("1.3.0", "c2ln"));
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_TRUE(passed->has_value());
  EXPECT_EQ(read_list_state(data).sequence, 5);
  EXPECT_EQ(read_list_state(data).confirmed, kNow);
  // The file must be readable and writable by its owner alone, whatever the umask of the test run.
  EXPECT_EQ(fs::status(data / kListStateName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    std::optional<SignedList> list;
    FetchOutcome fetched;
    FailureKind kind;
  };
  // Properly signed and unexpired, so the sequence kept by the first call is the only reason to
  // refuse it.
  nlohmann::json older = list;
  older["sequence"] = 4;
  // Not const, because the loop moves each fetched outcome into the call.
  Case cases[] = {
      {"no list", std::nullopt, release("1.3.0", "c2ln"), FailureKind::kListUnsigned},
      {"no list, nothing newer", std::nullopt, std::optional<FetchedRelease>(),
       FailureKind::kListUnsigned},
      {"another version than the list's", signed_list(list, m_key), release("1.4.0", "c2ln"),
       FailureKind::kListSignature},
      {"another package signature", signed_list(list, m_key), release("1.3.0", "b3RoZXI="),
       FailureKind::kListSignature},
      {"an older list", signed_list(older, m_key), release("1.3.0", "c2ln"),
       FailureKind::kListReplayed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = confirm_release_list(check, c.list, std::move(c.fetched));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().message;
    // The kept sequence never moves back, and the state says what went wrong.
    EXPECT_EQ(read_list_state(data).sequence, 5);
    EXPECT_EQ(read_list_state(data).last_failure, failure_name(c.kind));
  }
  // A failure the fetcher met is passed on as it is, with the list still recorded.
  nlohmann::json newer = list;
  // The fetch fails but the list is good, so its sequence 8 must replace 5. kTransport has no name
  // of its own in the state, hence "other".
  newer["sequence"] = 8;
  auto transport = confirm_release_list(check, signed_list(newer, m_key),
                                        fail(FailureKind::kTransport, "cut off"));
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().kind, FailureKind::kTransport);
  EXPECT_EQ(read_list_state(data).sequence, 8);
  EXPECT_EQ(read_list_state(data).last_failure, "other");
}

// First proves that a good state survives writing and reading, so the empty results below come
// from the refused file and not from a reader that finds nothing.
TEST(ListStateTest, WhatIsNotTheProgramsOwnFileCountsAsNone) {
  TempDir dir;
  const fs::path path = dir / kListStateName;
  ListState kept;
  kept.sequence = 12;
  kept.confirmed = kNow;
  kept.first_check = kNow;
  kept.last_failure = "list-expired";
  ASSERT_TRUE(write_list_state(dir.path(), kept));
  EXPECT_EQ(read_list_state(dir.path()), kept);

  struct Case {
    const char* name;
    // An ASSERT that fails in here leaves only the lambda; the loop goes on to the check.
    std::function<void()> make;
    bool needs_root = false;  // giving a file to another user takes root
  };
  // Where it can, a case holds a valid sequence, 12 or 99, so a reader that wrongly took the file
  // would show it. The 8192 spaces leave the JSON valid but exceed the 4096 bytes allowed. A plain
  // blocking open of the FIFO would hang, as nothing writes to it.
  const Case cases[] = {
      {"missing", [] {}},
      {"corrupt", [&] { write_file(path, "{\"sequence\": 12"); }},
      {"empty", [&] { write_file(path, ""); }},
      {"no sequence", [&] { write_file(path, R"({"confirmed": 1799107200})"); }},
      {"negative sequence", [&] { write_file(path, R"({"sequence": -3})"); }},
      {"too large", [&] { write_file(path, R"({"sequence": 12})" + std::string(8192, ' ')); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(path); }},
      {"a link to a good file",
       [&] {
         write_file(dir / "elsewhere.json", R"({"sequence": 99})");
         fs::create_symlink(dir / "elsewhere.json", path);
       }},
      {"another user's file",
       [&] {
         write_file(path, R"({"sequence": 99})");
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the case is passed over silently, so an ordinary run does not cover the owner
    // check.
    if (c.needs_root && geteuid() != 0) continue;
    std::error_code ignored;
    // Clears whatever the case before left, folders included; for a link it removes the link and
    // not its target.
    fs::remove_all(path, ignored);
    c.make();
    EXPECT_EQ(read_list_state(dir.path()), ListState{});
  }
  // Writing over a link or a FIFO replaces it; what a link points at stays as it was.
  fs::remove_all(path);
  write_file(dir / "target.json", "theirs");
  fs::create_symlink(dir / "target.json", path);
  ASSERT_TRUE(write_list_state(dir.path(), kept));
  // Had the writer followed the link, this file would now hold the state's JSON.
  EXPECT_EQ(read_file(dir / "target.json"), "theirs");
  EXPECT_EQ(read_list_state(dir.path()), kept);
  fs::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ASSERT_TRUE(write_list_state(dir.path(), kept));
  EXPECT_EQ(read_list_state(dir.path()), kept);
}

// Covers list_notice alone, with states built in memory; no file or clock is read.
TEST(ListStateTest, NoticeAfterTheLimitOrForAWrongClock) {
  using std::chrono::days;
  struct Case {
    const char* name;
    ListState state;
    Seconds now;
    std::optional<std::string> notice;
  };
  // Sets only the fields the notice depends on; the sequence and last failure keep their defaults.
  auto state = [](std::optional<Seconds> confirmed, std::optional<Seconds> first_check,
                  bool clock_wrong = false) {
    ListState made;
    made.confirmed = confirmed;
    made.first_check = first_check;
    made.clock_wrong = clock_wrong;
    return made;
  };
  // The 20-day case also has a first check 30 days back, and the expected 2026-12-16 shows that
  // the confirmation wins over it. In the last case the list was confirmed just now, so only the
  // clock flag can bring up the text.
  const Case cases[] = {
      {"never checked", {}, kNow, std::nullopt},
      {"confirmed today", state(kNow, kNow - days(100)), kNow, std::nullopt},
      {"confirmed exactly 14 days ago", state(kNow - days(14), std::nullopt), kNow, std::nullopt},
      {"confirmed 20 days ago", state(kNow - days(20), kNow - days(30)), kNow,
       "Updates have not been confirmed since 2026-12-16"},
      {"never confirmed, first checked 15 days ago", state(std::nullopt, kNow - days(15)), kNow,
       "Updates have not been confirmed since 2026-12-21"},
      {"clock wrong", state(kNow, kNow, true), kNow, std::string(kClockWrongNotice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_notice(c.state, c.now), c.notice);
  }
}

}  // namespace
}  // namespace quenlo::update
