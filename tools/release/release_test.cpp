/*
 * Runs the `quenlo-release` program as a child process on a small bundle made in a temporary
 * folder, then judges it from the outside by exit status, messages and the files it leaves. What
 * it writes is cross-checked with the real minisign and tar and with the updater's own verifier,
 * unpacker and manifest readers, so both ends of an update must agree. The fixture makes the
 * bundle and picks the key before a test starts; tests that damage the bundle in a loop delete it
 * and call the setup again for a fresh one. Secret-key parsing and the Debian version and
 * architecture mappings are also called directly, without the program.
 */
#include "tools/release/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "support/semver.h"
#include "tools/release/deb.h"
#include "update/bundle.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign_testing.h"
#include "update/release_list.h"
#include "update/verify.h"

namespace quenlo::release {
namespace {

namespace fs = std::filesystem;
using update::testing::read_file;
using update::testing::run;
using update::testing::TempDir;
using update::testing::write_file;

// The span borrows the string's storage. A temporary such as `read_file(pkg)` lives until the end
// of the full expression, which is long enough for a call that takes the span as an argument, but
// a span kept in a variable needs a named string behind it.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class ReleaseToolTest : public ::testing::Test {
 protected:
  // Also called by the tests themselves between cases. The bundle folder must be gone by then,
  // because `create_symlink` throws when `quenlo-link` already exists.
  void SetUp() override {
    m_bundle = m_dir / "Quenlo";
    fs::create_directories(m_bundle / "resources" / "icons");
    // An empty folder reaches the archive only if directories are stored as entries of their own
    // and not merely implied by the files inside them.
    fs::create_directories(m_bundle / "empty");
    write_file(m_bundle / "quenlo", "#!/bin/sh\necho quenlo 1.3.0\n");
    fs::permissions(m_bundle / "quenlo", fs::perms(0755));
    write_file(m_bundle / "resources" / "page.js", "console.log('hi');\n");
    // The length is given because the content ends in two NUL bytes: built from the literal alone,
    // the string would stop at the first NUL and hold 8 bytes, not 10. It checks that binary
    // content survives packing.
    write_file(m_bundle / "resources" / "icons" / "32x32.png",
               std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    fs::create_symlink("quenlo", m_bundle / "quenlo-link");
    write_marker("1.3.0");
    m_keys = update::testing::dev_key();
  }

  // Replaces the marker written before, so a test can call it again to change one property.
  // `version` must be a valid semantic version, since the parse result is dereferenced unchecked;
  // markers with broken text are written with `write_file` instead.
  void write_marker(const char* version, const std::string& platform = "linux-x86_64",
                    update::UpdatedBy updates = update::UpdatedBy::kSelf) {
    write_file(m_bundle / update::kBundleMarkerName,
               update::bundle_marker_text(
                   {.version = *semver::parse(version), .platform = platform, .updates = updates}));
  }

  // `args` starts with the subcommand. It is taken by value so that the program's path can be put
  // in front without touching the caller's list, which in the case tables is const.
  quenlo::testing::RunResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), QUENLO_RELEASE_BIN);
    return run(args, m_dir.path());
  }

  // The base URL ends in a slash here and has none in other tests; both must give a package URL
  // with a single slash before the file name. `--platform` is left out, so the tool's default ends
  // up in the file name.
  quenlo::testing::RunResult package(const fs::path& out, const std::string& version = "1.3.0") {
    return tool({"package", "--bundle", m_bundle.string(), "--key", m_keys.sec.string(),
                 "--version", version, "--base-url", "https://localhost:47443/releases/", "--out",
                 out.string(), "--notes", "Fixes"});
  }

  TempDir m_dir;
  fs::path m_bundle;
  update::testing::MinisignKey m_keys;
};

TEST_F(ReleaseToolTest, PackageSignatureAndManifestFitTogether) {
  auto r = package(m_dir / "out");
  // ASSERT rather than EXPECT: the rest of the test reads files that exist only if this run
  // succeeded.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path pkg = m_dir / "out" / "quenlo-1.3.0-linux-x86_64-app.tar.gz";
  const fs::path sig = m_dir / "out" / "quenlo-1.3.0-linux-x86_64-app.tar.gz.minisig";
  ASSERT_TRUE(fs::exists(pkg));
  ASSERT_TRUE(fs::exists(sig));

  // The real minisign accepts the signature, and it names the version.
  auto mv =
      run({"minisign", "-V", "-p", m_keys.pub.string(), "-x", sig.string(), "-m", pkg.string()},
          m_dir.path());
  EXPECT_EQ(mv.exit_code, 0) << mv.err << mv.out;
  // The fields of the trusted comment are separated by tabs. The leading tab means that something
  // stands before `file:`, which the test leaves open.
  EXPECT_NE(mv.out.find("\tfile:quenlo-1.3.0-linux-x86_64-app.tar.gz\tversion:1.3.0"),
            std::string::npos)
      << mv.out;
  // ... and insists on the prehashed form with -H.
  auto prehashed = run(
      {"minisign", "-V", "-H", "-p", m_keys.pub.string(), "-x", sig.string(), "-m", pkg.string()},
      m_dir.path());
  EXPECT_EQ(prehashed.exit_code, 0) << prehashed.err;

  // The manifest points at the package and carries the signature the program checks.
  auto manifest = nlohmann::json::parse(read_file(m_dir / "out" / "latest.json"));
  EXPECT_EQ(manifest["version"], "1.3.0");
  EXPECT_EQ(manifest["notes"], "Fixes");
  const auto& entry = manifest["platforms"]["linux-x86_64-app"];
  EXPECT_EQ(entry["url"], "https://localhost:47443/releases/quenlo-1.3.0-linux-x86_64-app.tar.gz");
  // The manifest carries the whole text of the signature file, comment lines included, encoded
  // once more in base64, and not just the signature line from inside it.
  EXPECT_EQ(entry["signature"], base64::encode(read_file(sig)));
  auto ok = update::verify_signature(m_keys.pubkey_b64, entry["signature"].get<std::string>(),
                                     as_bytes(read_file(pkg)), "1.3.0", true);
  EXPECT_TRUE(ok.has_value()) << ok.error().message;

  // One top-level folder holding the bundle, with modes and links kept.
  auto list = run({"tar", "-tvzf", pkg.string()}, m_dir.path());
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::istringstream lines(list.out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    // The name is taken from behind the last space, which is wrong for a link: tar prints
    // `Quenlo/quenlo-link -> quenlo`, and the last space would leave only the target `quenlo`. For
    // lines of type `l` the name therefore starts at ` Quenlo/` and keeps the arrow and the
    // target.
    std::string name = line.substr(line.rfind(' ') + 1);
    if (line[0] == 'l') name = line.substr(line.find(" Quenlo/") + 1);
    names.push_back(name);
    EXPECT_TRUE(name.starts_with("Quenlo/")) << line;
    if (name == "Quenlo/quenlo") {
      EXPECT_TRUE(line.starts_with("-rwxr-xr-x")) << line;
    }
  }
  // Comparing vectors fixes the order as well as the set: the top folder comes first, a folder
  // comes before what it holds, and siblings are sorted by name, so `quenlo` precedes
  // `quenlo-bundle.json`, which precedes `quenlo-link`.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "Quenlo/", "Quenlo/empty/", "Quenlo/quenlo", "Quenlo/quenlo-bundle.json",
                "Quenlo/quenlo-link -> quenlo", "Quenlo/resources/", "Quenlo/resources/icons/",
                "Quenlo/resources/icons/32x32.png", "Quenlo/resources/page.js"}));
  // The package, unpacked by the installer's own unpacker, is the bundle: every entry with
  // its type, permission bits and content or link target.
  const fs::path unpacked = m_dir / "unpacked";
  fs::create_directories(unpacked);
  const std::string bytes = read_file(pkg);
  auto unpack = update::unpack_package(as_bytes(bytes), unpacked);
  ASSERT_TRUE(unpack.has_value()) << unpack.error();
  // Turns a tree into one text line per entry, so two trees can be compared as vectors.
  // `symlink_status` looks at the link itself; `status` would follow it and report `quenlo-link`
  // as a regular file. The permission bits appear in decimal, so 0755 reads 493.
  const auto describe = [](const fs::path& root) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const fs::path p = entry.path();
      const auto status = fs::symlink_status(p);
      std::string line = p.lexically_relative(root).string() + " " +
                         std::to_string(static_cast<int>(status.permissions())) + " ";
      if (fs::is_symlink(status)) {
        line += "link " + fs::read_symlink(p).string();
      } else if (fs::is_directory(status)) {
        line += "dir";
      } else {
        line += "file " + read_file(p);
      }
      lines.push_back(line);
    }
    // A directory iterator returns entries in no fixed order, so two equal trees could list
    // differently without the sort.
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Paths are relative to each root, so equality also means that the unpacker drops the top-level
  // `Quenlo` folder and puts the bundle's contents straight into the target.
  EXPECT_EQ(describe(unpacked), describe(m_bundle));
  // The nine entries of the tar listing less the top folder, which the iterator does not report.
  // The count keeps two empty trees from passing as equal.
  EXPECT_EQ(describe(unpacked).size(), 8u);
}

TEST_F(ReleaseToolTest, RolloutIsWrittenOnlyWhenAskedAndChecked) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int exit_code;
    nlohmann::json rollout;  // null: no "rollout" member
  };
  // Status 2 stands for a bad command line, as opposed to 1 for a release that is refused. `20%`
  // must fail although it begins with a valid number, so the whole argument has to be read as one.
  const Case cases[] = {
      {"none", {}, 0, nullptr},
      {"whole", {"--rollout", "20"}, 0, 20},
      {"fraction", {"--rollout", "12.5"}, 0, 12.5},
      {"over 100", {"--rollout", "101"}, 2, nullptr},
      {"not a number", {"--rollout", "20%"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder. In a shared one, the `latest.json` of an earlier success
    // would still be there when a refused case checks that none exists.
    const fs::path out = m_dir / (std::string("rollout-") + c.name);
    std::vector<std::string> args = {
        "package", "--bundle",          m_bundle.string(),
        "--key",   m_keys.sec.string(), "--version",
        "1.3.0",   "--base-url",        "https://localhost:47443/releases",
        "--out",   out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = tool(args);
    ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code != 0) {
      EXPECT_FALSE(fs::exists(out / "latest.json"));
      continue;
    }
    auto manifest = nlohmann::json::parse(read_file(out / "latest.json"));
    EXPECT_EQ(manifest.contains("rollout"), !c.rollout.is_null());
    if (!c.rollout.is_null()) {
      // The JSON library compares integers and floating-point numbers by value, so 20 matches
      // whether the tool writes 20 or 20.0.
      EXPECT_EQ(manifest["rollout"], c.rollout);
    }
    // The program reads what the tool writes.
    auto read = update::read_release_manifest(manifest);
    ASSERT_TRUE(read) << read.error().message;
    if (!c.rollout.is_null()) {
      EXPECT_EQ(read->rollout, c.rollout.get<double>());
    }
  }
}

TEST_F(ReleaseToolTest, ListIsSignedDatedAndNumberedAtEveryPublication) {
  // All runs share this folder on purpose: the tool finds the next number in the `latest.json`
  // that the run before left there.
  const fs::path out = m_dir / "list";
  const auto publish = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "package", "--bundle",          m_bundle.string(),
        "--key",   m_keys.sec.string(), "--version",
        "1.3.0",   "--base-url",        "https://localhost:47443/releases",
        "--out",   out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(args);
  };
  // `expected` is never passed to the tool, which has to reach it by itself: 1 with no list in the
  // folder, then 2 and 3 by adding one to the list it finds. The third run also asks for a longer
  // lifetime, to show that the option changes `expires` and leaves the numbering alone.
  for (int64_t expected : {1, 2, 3}) {
    SCOPED_TRACE(expected);
    auto r = publish(expected == 3 ? std::vector<std::string>{"--expires-days", "30"}
                                   : std::vector<std::string>{});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Kept as raw text, because the signature covers the exact bytes: parsing the list and writing
    // it out again could change spacing or member order and break the check.
    const std::string text = read_file(out / "latest.json");
    // The real minisign accepts the list's detached signature.
    auto mv = run({"minisign", "-V", "-p", m_keys.pub.string(), "-x",
                   (out / "latest.json.minisig").string(), "-m", (out / "latest.json").string()},
                  m_dir.path());
    EXPECT_EQ(mv.exit_code, 0) << mv.err << mv.out;
    EXPECT_NE(mv.out.find("\tfile:latest.json\tsequence:" + std::to_string(expected)),
              std::string::npos)
        << mv.out;
    // And so does the program, with the fields it expects.
    const auto published =
        *update::parse_rfc3339_time(nlohmann::json::parse(text)["pub_date"].get<std::string>());
    auto fields = update::check_signed_list(
        m_keys.pubkey_b64, {text, read_file(out / "latest.json.minisig")}, published, expected);
    ASSERT_TRUE(fields) << fields.error().message;
    EXPECT_EQ(fields->sequence, expected);
    // Measured from the list's own `pub_date` and not from the test's clock, so the difference
    // must be exact: 7 days by default, 30 on the third run. Both times must therefore come from
    // the same instant; a second clock reading could fall into the next second.
    EXPECT_EQ(fields->expires - published, std::chrono::days(expected == 3 ? 30 : 7));
    EXPECT_TRUE(update::read_release_manifest(nlohmann::json::parse(text)));
  }

  // A previous list that does not read is not numbered afresh: nothing is published.
  struct Case {
    const char* name;
    const char* previous;
  };
  // These fail at different depths: text that does not parse, a number below the valid range, a
  // string that merely looks like a number, and a number that is valid JSON but far beyond what a
  // 64-bit integer holds.
  constexpr Case kBad[] = {
      {"not JSON", "{\"version\""},
      {"a negative sequence", R"({"sequence": -4})"},
      {"a sequence that is text", R"({"sequence": "9"})"},
      {"a huge sequence", R"({"sequence": 1e300})"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    write_file(out / "latest.json", c.previous);
    auto r = publish();
    EXPECT_NE(r.exit_code, 0);
    // The old list must survive byte for byte. Replacing it would restart the numbering, which is
    // what the refusal is there to prevent.
    EXPECT_EQ(read_file(out / "latest.json"), c.previous);
  }
  // A list has to be valid for some time, so zero days is turned down as a bad argument, with
  // status 2.
  auto r = publish({"--expires-days", "0"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
}

TEST_F(ReleaseToolTest, VerifyCommand) {
  ASSERT_EQ(package(m_dir / "out").exit_code, 0);
  const std::string pkg = (m_dir / "out" / "quenlo-1.3.0-linux-x86_64-app.tar.gz").string();
  const std::string sig = pkg + ".minisig";
  std::string tampered_bytes = read_file(pkg);
  // Flips a single bit and keeps the length, so nothing but a check over all the bytes can notice
  // the change.
  tampered_bytes.back() ^= 1;
  write_file(m_dir / "tampered.tar.gz", tampered_bytes);
  TempDir other_dir;
  auto other = update::testing::make_key(other_dir, "other");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* err;  // expected on standard error (a part of it)
  };
  const std::string pub = m_keys.pub.string();
  // Status 1 means that the package was checked and rejected, 2 that no check took place because
  // of bad arguments or an unreadable file. For `another version` the bytes and the key are right:
  // the rejection comes only from comparing the version in the signed trusted comment with the
  // announced one. A leading `v` in the announced version is ignored in that comparison.
  const Case cases[] = {
      {"good", {"verify", "--pubkey", pub, "--signature", sig, "--version", "1.3.0", pkg}, 0, ""},
      {"v-prefixed announced version",
       {"verify", "--pubkey", pub, "--signature", sig, "--version", "v1.3.0", pkg},
       0,
       ""},
      {"changed last byte",
       {"verify", "--pubkey", pub, "--signature", sig, "--version", "1.3.0",
        (m_dir / "tampered.tar.gz").string()},
       1,
       "The signature verification failed"},
      {"another key",
       {"verify", "--pubkey", other.pub.string(), "--signature", sig, "--version", "1.3.0", pkg},
       1,
       "The signature was created with a different key than the one provided"},
      {"another version",
       {"verify", "--pubkey", pub, "--signature", sig, "--version", "1.3.1", pkg},
       1,
       "The update was signed for version 1.3.0 but the update endpoint announced version 1.3.1."},
      {"missing package",
       {"verify", "--pubkey", pub, "--signature", sig, "--version", "1.3.0"},
       2,
       "Usage"},
      {"unreadable package",
       {"verify", "--pubkey", pub, "--signature", sig, "--version", "1.3.0", "/nonexistent"},
       2,
       "cannot read"},
      {"unknown option", {"verify", "--frobnicate", pkg}, 2, "Usage"},
      {"unknown command", {"publish"}, 2, "Usage"},
      {"help", {"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Help that was asked for goes to standard output with status 0, while the usage text after a
  // mistake is expected on standard error with status 2.
  EXPECT_NE(tool({"--help"}).out.find("quenlo-release verify"), std::string::npos);
}

TEST_F(ReleaseToolTest, KeysMadeByMinisignAndBadInput) {
  // The repository's secret key gives back its public key (the key line byte for byte;
  // the comment line is free text, but names the same key identifier).
  auto dev = read_secret_key(read_file(m_keys.sec));
  ASSERT_TRUE(dev.has_value()) << dev.error().message;
  const std::string made = public_key_file(*dev), stored = read_file(m_keys.pub);
  EXPECT_EQ(made.substr(made.find('\n')), stored.substr(stored.find('\n')));
  EXPECT_NE(made.find("947A99557DDF9723"), std::string::npos) << made;

  // A key minisign makes now signs releases minisign accepts.
  auto fresh = update::testing::make_key(m_dir, "fresh");
  // The marker has to name the version being released, so the 1.3.0 written by the setup would get
  // this release refused.
  write_marker("2.0.0-rc.1+7");
  auto r = tool({"package", "--bundle", m_bundle.string(), "--key", fresh.sec.string(), "--version",
                 "2.0.0-rc.1+7", "--base-url", "https://h/r", "--out",
                 (m_dir / "fresh-out").string(), "--platform", "linux-x86_64"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The version goes into the file name as given, with its pre-release and build parts. The
  // platform here equals the marker's, without the `-app` suffix of the default; the marker's
  // platform only has to be a prefix of it.
  const fs::path pkg = m_dir / "fresh-out" / "quenlo-2.0.0-rc.1+7-linux-x86_64.tar.gz";
  // Without `-x`, minisign looks for the package path plus `.minisig`, so this also checks that
  // the signature file has the conventional name.
  auto mv = run({"minisign", "-V", "-p", fresh.pub.string(), "-m", pkg.string()}, m_dir.path());
  EXPECT_EQ(mv.exit_code, 0) << mv.err;

  // Secret keys that must not be used.
  const std::string text = read_file(m_keys.sec);
  // The key file is a comment line followed by one base64 line. Keeping the comment with its
  // newline lets `with_blob` rebuild a well-formed file around changed bytes, so each case below
  // fails for its bytes and not for the file's shape.
  const std::string comment = text.substr(0, text.find('\n') + 1);
  std::string key_line = text.substr(comment.size());
  key_line = key_line.substr(0, key_line.find('\n'));
  auto blob = *base64::decode(key_line);
  auto with_blob = [&](std::vector<uint8_t> b) { return comment + base64::encode(b) + "\n"; };
  auto encrypted = blob;
  // Bytes 2 and 3 name the key derivation, and `Sc` stands for scrypt, which minisign uses with a
  // password. Only this label changes and the key bytes stay plain, so the refusal has to rest on
  // the label.
  encrypted[2] = 'S';
  encrypted[3] = 'c';
  auto corrupted = blob;
  // The decoded key is 158 bytes long: the seed takes bytes 62 to 93, so 70 lies inside it, and
  // the checksum takes bytes 126 to 157, so 157 below is its last byte.
  corrupted[70] ^= 1;  // inside the seed: the public half no longer fits
  auto bad_checksum = blob;
  bad_checksum[157] ^= 1;  // a written checksum must match
  struct Case {
    const char* name;
    std::string text;
    const char* err;
  };
  // The first three keep the right length and must be caught by their content. The next two have a
  // wrong length: one byte short, and the much shorter blob of a public key. The last has no key
  // line at all.
  const Case cases[] = {
      {"password-protected", with_blob(encrypted), "password"},
      {"damaged seed", with_blob(corrupted), "damaged"},
      {"checksum mismatch", with_blob(bad_checksum), "checksum"},
      {"truncated", with_blob(std::vector<uint8_t>(blob.begin(), blob.end() - 1)),
       "not a minisign secret key"},
      {"public key file", read_file(m_keys.pub), "not a minisign secret key"},
      {"one line", comment, "not a minisign secret key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = read_secret_key(c.text);
    ASSERT_FALSE(k.has_value());
    EXPECT_NE(k.error().message.find(c.err), std::string::npos) << k.error().message;
  }

  // Requests the tool refuses, each with a message and exit status 1.
  write_file(m_dir / "bad.key", with_blob(corrupted));
  // Reuses `Case` for its name and message; `text` is not read here. Entry i belongs to `argv[i]`,
  // so the two lists must keep the same order and length.
  const Case requests[] = {
      {"bad key", "", "damaged"},
      {"not a version", "", "not a semantic version"},
      {"no bundle", "", "not a Quenlo bundle"},
  };
  std::vector<std::vector<std::string>> argv = {
      {"--key", (m_dir / "bad.key").string(), "--version", "1.3.0", "--bundle", m_bundle.string()},
      {"--key", m_keys.sec.string(), "--version", "1.3", "--bundle", m_bundle.string()},
      {"--key", m_keys.sec.string(), "--version", "1.3.0", "--bundle",
       (m_dir / "missing").string()},
  };
  for (size_t i = 0; i < argv.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    std::vector<std::string> args = {"package", "--base-url", "https://h/", "--out",
                                     (m_dir / "x").string()};
    args.insert(args.end(), argv[i].begin(), argv[i].end());
    auto res = tool(args);
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_NE(res.err.find(requests[i].err), std::string::npos) << res.err;
  }
  EXPECT_FALSE(fs::exists(m_dir / "x" / "latest.json"));
}

// A folder that is not a bundle the installer accepts is refused with a message naming
// the fault, and nothing is written: no package, no signature, no manifest.
TEST_F(ReleaseToolTest, RefusesWhatIsNotAValidBundleAndSignsNothing) {
  struct Case {
    const char* name;
    // Runs after the bundle was rebuilt and changes it in place. An ASSERT inside it leaves only
    // the lambda: the case is marked as failed, but the loop body still goes on to run the tool.
    std::function<void()> arrange;
    const char* err;
    // Matches the tool's default, so most cases can leave it out; the one about another system's
    // platform overrides it.
    const char* platform = "linux-x86_64-app";
  };
  const Case cases[] = {
      {"no marker", [&] { fs::remove(m_bundle / update::kBundleMarkerName); },
       "not a Quenlo bundle"},
      {"marker of another application",
       [&] {
         // Version, platform and `updates` are all as they should be, so the foreign id is the
         // only reason left to refuse it.
         write_file(m_bundle / update::kBundleMarkerName,
                    R"({"id": "org.example.other", "version": "1.3.0", "platform": "linux-x86_64",
                        "updates": "self"})");
       },
       "names another application: org.example.other"},
      {"marker is not JSON", [&] { write_file(m_bundle / update::kBundleMarkerName, "1.3.0"); },
       "not JSON"},
      {"marker of another version", [&] { write_marker("1.2.0"); },
       "the bundle's marker says version 1.2.0, but the release is 1.3.0"},
      {"marker of another platform", [&] { write_marker("1.3.0", "linux-aarch64"); },
       "platform linux-aarch64, which does not fit"},
      {"marker of a package manager's copy",
       [&] { write_marker("1.3.0", "linux-x86_64", update::UpdatedBy::kPackageManager); },
       "package-manager"},
      {"link that leads out",
       [&] { fs::create_symlink("../../etc/passwd", m_bundle / "resources" / "out"); },
       "a symbolic link that leads out of the bundle: resources/out"},
      {"absolute link", [&] { fs::create_symlink("/etc/passwd", m_bundle / "passwd"); },
       "a symbolic link that leads out of the bundle: passwd"},
      {"link out through another link",
       [&] {
         // `resources/up` leads to the bundle's root, so `resources/up/..` is the folder above the
         // bundle. Read as plain text, that target shortens to `resources`, which lies inside;
         // only following the links one by one shows that it leads out.
         fs::create_symlink("..", m_bundle / "resources" / "up");
         fs::create_symlink("resources/up/..", m_bundle / "escape");
       },
       "leads out of the bundle or cannot be followed: escape"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo((m_bundle / "resources" / "pipe").c_str(), 0644), 0); },
       "a device file, FIFO or socket: resources/pipe"},
      {"device",
       [&] {
         // Making a device needs privileges; without them only this case is left out.
         if (mknod((m_bundle / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
           std::fprintf(stderr, "note: cannot make a device file here (%s); case left out\n",
                        std::strerror(errno));
           write_file(m_bundle / "null", "");
           // Stands in for the device when it cannot be made, so the loop needs no special case:
           // the expected text, which ends in `socket: null`, is also found in a message that ends
           // in `socket: null-fifo`.
           ASSERT_EQ(mkfifo((m_bundle / "null-fifo").c_str(), 0644), 0);
         }
       },
       "a device file, FIFO or socket: null"},
      {"platform of another system", [] {}, "does not fit the release's platform darwin-x86_64",
       "darwin-x86_64"},
      // Modes that would let someone else change the installed copy.
      {"a fetcher everyone may write",
       [&] {
         write_file(m_bundle / "quenlo-fetch", "fetcher");
         // `chmod` sets exactly these bits, whereas a mode given when a file is created is trimmed
         // by the process's umask.
         ASSERT_EQ(chmod((m_bundle / "quenlo-fetch").c_str(), 0777), 0);
       },
       "quenlo-fetch has mode 0777"},
      {"a sticky folder everyone may write",
       [&] { ASSERT_EQ(chmod((m_bundle / "resources").c_str(), 01777), 0); },
       "resources has mode 1777"},
      {"a file its group may write",
       [&] { ASSERT_EQ(chmod((m_bundle / "resources" / "page.js").c_str(), 0664), 0); },
       "resources/page.js has mode 0664"},
      {"a set-user-ID program", [&] { ASSERT_EQ(chmod((m_bundle / "quenlo").c_str(), 04755), 0); },
       "quenlo has mode 4755"},
      {"the bundle folder itself", [&] { ASSERT_EQ(chmod(m_bundle.c_str(), 0775), 0); },
       "Quenlo has mode 0775"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the folder must be gone before the setup makes its links again, and
    // removing it also discards changed modes, including those of the bundle folder itself.
    // `remove_all` deletes links without following them, so `/etc/passwd` is not touched.
    fs::remove_all(m_bundle);
    SetUp();
    c.arrange();
    const fs::path out = m_dir / "refused";
    auto r = tool({"package", "--bundle", m_bundle.string(), "--key", m_keys.sec.string(),
                   "--version", "1.3.0", "--base-url", "https://h/r", "--out", out.string(),
                   "--platform", c.platform});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Even the output folder must not exist, so the tool has to finish its checks before it
    // creates anything. This is also why the cases can share one path.
    EXPECT_FALSE(fs::exists(out)) << "something was written";
  }
  // The same folder, made whole again, is packed.
  fs::remove_all(m_bundle);
  // Shows that the refusals came from the changes made by the cases and not from the fixture's
  // bundle.
  SetUp();
  auto good = package(m_dir / "good");
  EXPECT_EQ(good.exit_code, 0) << good.err;
}

TEST_F(ReleaseToolTest, DebRefusesWhatIsNotAValidBundleAndWritesNothing) {
  // The Debian package applies the installer's entry rules too: nothing a release would
  // refuse reaches /opt through a package.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* err;
  };
  const Case cases[] = {
      {"no marker", [&] { fs::remove(m_bundle / update::kBundleMarkerName); },
       "not a Quenlo bundle"},
      {"link that leads out",
       [&] { fs::create_symlink("../../etc/passwd", m_bundle / "resources" / "out"); },
       "leads out of the bundle"},
      {"absolute link", [&] { fs::create_symlink("/etc/passwd", m_bundle / "passwd"); },
       "leads out of the bundle"},
      {"link out through another link",
       [&] {
         // As in the release test, the target looks harmless as text and leaves the bundle only
         // once `up` is followed.
         fs::create_symlink("..", m_bundle / "resources" / "up");
         fs::create_symlink("resources/up/..", m_bundle / "escape");
       },
       "leads out of the bundle or cannot be followed"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo((m_bundle / "resources" / "pipe").c_str(), 0644), 0); },
       "a device file, FIFO or socket"},
      {"no program", [&] { fs::remove(m_bundle / "quenlo"); }, "has no program quenlo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_bundle);
    SetUp();
    c.arrange();
    const fs::path out = m_dir / "deb-refused";
    auto r = tool({"deb", "--bundle", m_bundle.string(), "--out", out.string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Looser than the release check: the output folder may have been created, but must be empty.
    // The existence test comes first because `is_empty` throws for a missing path.
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "something was written";
  }
}

TEST(DebTest, VersionsAndArchitectures) {
  // A pre-release sorts before its release in dpkg only with "~".
  struct Case {
    const char* semantic;
    const char* debian;
  };
  // Only the hyphen that starts the pre-release becomes `~`. In the last pair the hyphen in the
  // build part stays: `1.3.0-rc.1+b-2` gives `1.3.0~rc.1+b-2` and not `b~2`.
  constexpr Case kVersions[] = {
      {"1.2.0", "1.2.0"},
      {"1.3.0-beta.1", "1.3.0~beta.1"},
      {"1.3.0+build.5", "1.3.0+build.5"},
      {"1.3.0-rc.1+b-2", "1.3.0~rc.1+b-2"},
  };
  for (const auto& c : kVersions) {
    SCOPED_TRACE(c.semantic);
    EXPECT_EQ(debian_version(c.semantic), c.debian);
  }
  // `value_or` makes a missing mapping show up as an ordinary mismatch instead of dereferencing an
  // empty result. A platform that is not Linux has no Debian architecture and must give no value.
  EXPECT_EQ(debian_architecture("linux-x86_64").value_or(""), "amd64");
  EXPECT_EQ(debian_architecture("linux-aarch64").value_or(""), "arm64");
  EXPECT_FALSE(debian_architecture("darwin-x86_64"));
}

}  // namespace
}  // namespace quenlo::release
