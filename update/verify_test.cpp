/*
 * Checks the verifier against signatures made during the test and then altered in one respect at a
 * time. The fixture creates two keys and writes one package file; sign works on that file, while
 * check verifies whatever bytes it is handed, so a test can pair a good signature with a changed
 * package. Most tests run a table of cases and compare the failure kind, the message or both,
 * which also pins the order of the checks. The last test needs no keys and feeds byte sequences to
 * decode_base64_text alone.
 */
#include "update/verify.h"

#include <gtest/gtest.h>

#include "support/base64.h"
#include "update/minisign_testing.h"

namespace quenlo::update {
namespace {

using testing::Legacy;
using testing::MinisignKey;
using testing::TempDir;

// The span borrows the string's storage. A temporary argument works only when the span is used up
// within the same full expression, as in the hasher.update call below.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Input that is not Base64 marks the test as failed but lets it run on with an empty string.
std::string decoded(const std::string& b64) {
  auto v = base64::decode(b64);
  EXPECT_TRUE(v.has_value());
  return v ? std::string(v->begin(), v->end()) : std::string();
}

// Replaces line `index` (0-based) of a signature file's text.
std::string with_line(const std::string& sig_b64, size_t index, const std::string& line) {
  std::string text = decoded(sig_b64);
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  // `end` is the line feed itself, which the tail keeps, so the file still has the same number of
  // lines. The replaced line must end in a line feed, or substr would throw.
  size_t end = text.find('\n', start);
  return base64::encode(text.substr(0, start) + line + text.substr(end));
}

// Takes the line without its line feed. Index 0 is the untrusted comment, 1 the signature blob, 2
// the trusted comment and 3 the global signature.
std::string line_of(const std::string& sig_b64, size_t index) {
  std::string text = decoded(sig_b64);
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// SetUp runs anew for each test, so keys and package are never shared between tests.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key = testing::make_key(m_dir, "release");
    m_other = testing::make_key(m_dir, "other");
    m_package = "\x1f\x8b package bytes \x00\xff tail";
    // Gives the package a known last byte, so that putting "Y" in its place elsewhere is a real
    // change.
    m_package += 'Z';
    testing::write_file(m_dir / "pkg.tar.gz", m_package);
  }

  // Signs the file on disk, which holds the original package; changes to copies of m_package never
  // reach it.
  std::string sign(const MinisignKey& key, const std::string& comment, Legacy legacy = Legacy::No) {
    return testing::sign(m_dir, key, m_dir / "pkg.tar.gz", comment, legacy);
  }

  // Verifies with the release key in every case, so a signature made by m_other must be refused.
  tl::expected<void, UpdateFailure> check(const std::string& sig, const std::string& package,
                                          const std::string& announced = "1.3.0",
                                          bool require_version = false) {
    return verify_signature(m_key.pubkey_b64, sig, as_bytes(package), announced, require_version);
  }

  TempDir m_dir;
  MinisignKey m_key, m_other;
  std::string m_package;
};

TEST_F(VerifyTest, AcceptsMinisignSignaturesOfBothForms) {
  const std::string tc = "timestamp:1700000000\tfile:pkg.tar.gz\tversion:1.3.0";
  auto prehashed = sign(m_key, tc);
  // Two Base64 characters hold 12 bits: the letter E and the upper half of the next byte. That
  // half is 4 for "D" and 6 for "d", which gives "RU" and "RW".
  ASSERT_EQ(line_of(prehashed, 1).substr(0, 2), "RU");  // "ED" tag
  auto legacy = sign(m_key, tc, Legacy::Yes);
  ASSERT_EQ(line_of(legacy, 1).substr(0, 2), "RW");  // "Ed" tag
  for (const auto& sig : {prehashed, legacy}) {
    auto r = check(sig, m_package);
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }
  // Through the AvailableUpdate entry point as the download and the installer call it.
  AvailableUpdate update;
  // The version is held parsed, and verify_package turns it back into text before comparing.
  update.version = *semver::parse("1.3.0");
  update.pubkey = m_key.pubkey_b64;
  update.signature = prehashed;
  EXPECT_TRUE(verify_package(update, as_bytes(m_package)).has_value());
}

TEST_F(VerifyTest, HashFedPieceByPieceStandsForTheBytes) {
  const std::string tc = "version:1.3.0";
  // Same length as the package and different in the last byte only.
  const std::string changed = m_package.substr(0, m_package.size() - 1) + "Y";
  auto hash_of = [](const std::string& bytes, size_t piece) {
    PackageHasher hasher;
    // substr shortens the final piece, so sizes that do not divide the length still feed each byte
    // once.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      hasher.update(as_bytes(bytes.substr(at, piece)));
    }
    return hasher.finish();
  };
  const std::string prehashed = sign(m_key, tc);
  const std::string legacy = sign(m_key, tc, Legacy::Yes);
  // `sig` is a reference to one of the two strings above, which outlive the table.
  struct Case {
    const char* name;
    const std::string& sig;
    PackageHash hash;
    bool ok;
  };
  // The first piece size, 1 << 20, is larger than the package and gives a single update call. Both
  // hashes of the real package must pass, showing that piece boundaries do not affect the result.
  const Case cases[] = {
      {"hash of the package, one piece", prehashed, hash_of(m_package, 1 << 20), true},
      {"hash of the package, 3-byte pieces", prehashed, hash_of(m_package, 3), true},
      // The hash is what a prehashed signature is checked against, whatever the bytes.
      {"hash of other bytes", prehashed, hash_of(changed, 5), false},
      // A legacy signature signs the bytes themselves; the hash plays no part.
      {"legacy, hash of other bytes", legacy, hash_of(changed, 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are the genuine package in every case, so the outcome depends on the hash and the
    // signature form alone.
    auto r = verify_signature(m_key.pubkey_b64, c.sig, as_bytes(m_package), "1.3.0", false, c.hash);
    // An unexpected success has no error to print, hence the test of r before reading its message.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
  }
}

TEST_F(VerifyTest, DevelopmentKeyPairFromTheRepositoryVerifies) {
  auto dev = testing::dev_key();
  auto sig = sign(dev, "version:1.3.0");
  // Requires a signed version, so the field in the comment has to be found as well as the
  // signature accepted.
  auto r = verify_signature(dev.pubkey_b64, sig, as_bytes(m_package), "1.3.0", true);
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST_F(VerifyTest, TamperingIsCaught) {
  const std::string good_sig = sign(m_key, "timestamp:1\tversion:1.3.0");
  std::string changed = m_package;
  // Flips the lowest bit, which always yields a different byte and keeps the length.
  changed.back() ^= 1;
  std::string shorter = m_package.substr(0, m_package.size() - 1);
  const std::string legacy_sig = sign(m_key, "version:1.3.0", Legacy::Yes);

  struct Case {
    const char* name;
    std::string sig;
    std::string package;
    FailureKind kind;
    const char* text;
  };
  // The foreign key appears with a good and with a changed package. Both must report kKeyMismatch,
  // which shows that key ids are compared before any signature is checked.
  const Case cases[] = {
      {"last byte changed", good_sig, changed, FailureKind::kSignature,
       "The signature verification failed"},
      {"last byte cut off", good_sig, shorter, FailureKind::kSignature,
       "The signature verification failed"},
      {"legacy, last byte changed", legacy_sig, changed, FailureKind::kSignature,
       "The signature verification failed"},
      {"another key, good package", sign(m_other, "version:1.3.0"), m_package,
       FailureKind::kKeyMismatch,
       "The signature was created with a different key than the one provided"},
      {"another key, changed package", sign(m_other, "version:1.3.0"), changed,
       FailureKind::kKeyMismatch,
       "The signature was created with a different key than the one provided"},
      // The package signature is intact; only the global signature no longer matches.
      {"trusted comment edited",
       with_line(good_sig, 2, "trusted comment: timestamp:1\tversion:1.4.0"), m_package,
       FailureKind::kSignature, "The signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.sig, c.package);
    // An unexpected success ends the whole test here, because reading r.error() below needs a
    // failure.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST_F(VerifyTest, SignedVersionRule) {
  const std::string mismatch_13rc =
      "The update was signed for version 1.3.0-rc.1 but the update endpoint announced version "
      "1.3.0. The endpoint response may have been tampered with to force installing a different "
      "release.";
  const std::string missing =
      "The update signature does not specify the version it was signed for, which "
      "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
      "`requireSignedVersion`.";
  struct Case {
    const char* comment;
    const char* announced;
    bool require;
    std::string failure;  // empty: accepted
  };
  // Build metadata counts, so 1.3.0+2 does not match 1.3.0+1. In "file:x version:9.0.0" a space
  // stands where a tab would be needed, so the text belongs to the file field and no version is
  // found.
  const Case cases[] = {
      {"version:1.3.0", "1.3.0", true, ""},
      {"version:v1.3.0", "1.3.0", true, ""},
      {"version:vv1.3.0", "1.3.0", false, ""},
      {"timestamp:5\tfile:x.tar.gz\tversion:1.3.0", "1.3.0", true, ""},
      {"version:1.3.0-rc.1", "1.3.0", false, mismatch_13rc},
      {"version:1.3.0+2", "1.3.0+1", false,
       "The update was signed for version 1.3.0+2 but the update endpoint announced version "
       "1.3.0+1. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      // Only the first version field counts.
      {"version:1.3.0\tversion:9.9.9", "1.3.0", false, ""},
      // Not semantic versions: compared byte for byte.
      {"version:nightly", "1.3.0", false,
       "The update was signed for version nightly but the update endpoint announced version 1.3.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      // A field must begin with "version:" to count.
      {"timestamp:5\tfile:x version:9.0.0", "1.3.0", false, ""},
      {"timestamp:5\tfile:x", "1.3.0", false, ""},
      {"timestamp:5\tfile:x", "1.3.0", true, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // Each comment is signed afresh over the unchanged package, so both signatures hold and only
    // the version rule can refuse it.
    auto r = check(sign(m_key, c.comment), m_package, c.announced, c.require);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.failure);
    }
  }
}

TEST_F(VerifyTest, MalformedKeyOrSignature) {
  const std::string sig = sign(m_key, "version:1.3.0");
  const std::string sig_text = decoded(sig);
  const std::string line2 = line_of(sig, 1);
  auto blob = *base64::decode(line2);
  // Changes the two tag bytes and leaves the key id and signature alone. The global signature does
  // not cover the tag, so the refusal has to come from the tag check.
  auto retagged = [&](char a, char b) {
    auto copy = blob;
    copy[0] = static_cast<uint8_t>(a);
    copy[1] = static_cast<uint8_t>(b);
    return with_line(sig, 1, base64::encode(copy));
  };
  // Turns each line feed into a carriage return and line feed. The signature must still verify, as
  // minisign_lines drops the carriage return before the comment is used.
  std::string crlf;
  for (char ch : sig_text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // 17 + 9000 = 9017 bytes, above the cap of 8256 for the whole line.
  std::string long_comment = "trusted comment: " + std::string(9000, 'x');

  struct Case {
    const char* name;
    std::string pubkey;
    std::string sig;
    // Borrowing kInstall works because verify_signature does not return that kind.
    FailureKind kind;  // kInstall marks "accepted"
  };
  // The padding case needs this signature's Base64 to contain "="; without one, substr would
  // return it whole and it would be accepted. The wrong lengths miss by one byte, 73 for 74 and 65
  // for 64, to pin the exact size check.
  const Case cases[] = {
      {"signature file text itself, not Base64", m_key.pubkey_b64, sig_text, FailureKind::kBase64},
      {"Base64 with its padding removed", m_key.pubkey_b64, sig.substr(0, sig.find('=')),
       FailureKind::kBase64},
      {"key not Base64", "not base64!", sig, FailureKind::kBase64},
      {"signature decodes to non-UTF-8", m_key.pubkey_b64,
       base64::encode(std::string("\xff\xfe\n")), FailureKind::kNotUtf8},
      {"key decodes to non-UTF-8", base64::encode(std::string("a\xc0\x80\n")), sig,
       FailureKind::kNotUtf8},
      {"signature line of the wrong length", m_key.pubkey_b64,
       with_line(sig, 1, base64::encode(std::vector<uint8_t>(blob.begin(), blob.end() - 1))),
       FailureKind::kMinisignEncoding},
      {"signature line not Base64", m_key.pubkey_b64, with_line(sig, 1, "RUR*" + line2.substr(4)),
       FailureKind::kMinisignEncoding},
      {"global signature too long", m_key.pubkey_b64,
       with_line(sig, 3, base64::encode(std::vector<uint8_t>(65, 1))),
       FailureKind::kMinisignEncoding},
      {"trusted comment prefix missing", m_key.pubkey_b64, with_line(sig, 2, "version:1.3.0"),
       FailureKind::kMinisignEncoding},
      {"trusted comment over the cap", m_key.pubkey_b64, with_line(sig, 2, long_comment),
       FailureKind::kMinisignEncoding},
      {"only two lines", m_key.pubkey_b64,
       base64::encode(sig_text.substr(0, sig_text.find("trusted"))),
       FailureKind::kMinisignEncoding},
      {"empty signature", m_key.pubkey_b64, "", FailureKind::kMinisignEncoding},
      {"key with one line", base64::encode(line_of(m_key.pubkey_b64, 0) + "\n"), sig,
       FailureKind::kMinisignEncoding},
      {"unknown signature algorithm", m_key.pubkey_b64, retagged('E', 'x'),
       FailureKind::kAlgorithm},
      {"lower-case tag", m_key.pubkey_b64, retagged('e', 'd'), FailureKind::kAlgorithm},
      {"carriage returns before line feeds", m_key.pubkey_b64, base64::encode(crlf),
       FailureKind::kInstall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_signature(c.pubkey, c.sig, as_bytes(m_package), "1.3.0", false);
    if (c.kind == FailureKind::kInstall) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    // Every malformed layout shares one message, so the case name in the trace is what tells them
    // apart.
    if (c.kind == FailureKind::kMinisignEncoding) {
      EXPECT_EQ(r.error().message, "Invalid encoding in minisign data");
    }
    if (c.kind == FailureKind::kAlgorithm) {
      EXPECT_EQ(r.error().message, "Unexpected signature algorithm");
    }
    if (c.kind == FailureKind::kNotUtf8) {
      // Only a part is compared, because the full message quotes the Base64 value that was passed
      // in.
      EXPECT_NE(r.error().message.find("UTF-8"), std::string::npos);
    }
  }
}

TEST(DecodeBase64Text, RejectsMalformedUtf8) {
  struct Case {
    const char* bytes;
    bool ok;
  };
  // The refused inputs are a two-byte sequence cut short, two overlong forms of "/", a surrogate
  // (U+D800), a value past U+10FFFF (U+110000) and a lone continuation byte. The accepted ones
  // have characters of one, two and four bytes.
  constexpr Case kCases[] = {
      {"plain ascii\n", true}, {"caf\xc3\xa9", true},       {"\xf0\x9f\x94\x91", true},
      {"\xc3", false},         {"\xc0\xaf", false},         {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\x80", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // The bytes are encoded first, so the Base64 step succeeds and a refusal can come only from
    // the UTF-8 check.
    auto r = decode_base64_text(base64::encode(std::string_view(c.bytes)));
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes);
    }
  }
}

}  // namespace
}  // namespace quenlo::update
