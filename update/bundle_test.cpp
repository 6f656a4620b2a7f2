/*
 * Checks how a bundle marker is parsed, written and read from disk, how marker and environment
 * together switch updates on or off, and which archive entries and symbolic links count as staying
 * inside the bundle folder. All tests but the round trip walk a table of named cases, and
 * SCOPED_TRACE puts the case into a failure message. The parsing and entry checks need only text;
 * the disk tests make a new temporary folder per case, so nothing left by one case reaches the
 * next. Refusals in the tables are mostly matched by a fragment of the error, which leaves the
 * wording around it free to change.
 */
#include "update/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/testing.h"
#include "update/checker.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;

// Puts the arguments between quotes without escaping them, so a value with a quote or backslash
// would break the JSON. Markers with a missing member or a wrong type do not fit this shape and
// are written out by hand in the cases.
std::string marker_json(const std::string& id, const std::string& version,
                        const std::string& platform, const std::string& updates) {
  return R"({"id": ")" + id + R"(", "version": ")" + version + R"(", "platform": ")" + platform +
         R"(", "updates": ")" + updates + R"("})";
}

// parse_bundle_marker judges only the form of the marker. It accepts the id "org.example";
// comparing the id with this application is left to read_bundle_marker, tested further down.
TEST(BundleMarker, ParsesEveryMemberAndRefusesAnythingElse) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: valid; otherwise a part of the error
  };
  // From "no id" to "unknown updater" each refused marker breaks a single point, so the error
  // fragment shows which rule caught it. "Self" fails because the updater names are
  // case-sensitive. The 10000 open brackets must come back as an ordinary error instead of
  // exhausting the stack, and the trailing "{}" shows that the text must hold exactly one
  // document.
  const Case cases[] = {
      {"self", marker_json("com.quenlo.desktop", "1.2.0", "linux-x86_64", "self"), nullptr},
      {"package manager",
       marker_json("com.quenlo.desktop", "1.2.0-rc.1+7", "linux-aarch64", "package-manager"),
       nullptr},
      {"other members ignored",
       R"({"id": "com.quenlo.desktop", "version": "1.2.0", "platform": "linux-x86_64",
           "updates": "self", "channel": {"name": "beta"}})",
       nullptr},
      {"another id still parses", marker_json("org.example", "1.2.0", "linux-x86_64", "self"),
       nullptr},
      {"no id", R"({"version": "1.2.0", "platform": "linux-x86_64", "updates": "self"})",
       "no \"id\""},
      {"no version",
       R"({"id": "com.quenlo.desktop", "platform": "linux-x86_64", "updates": "self"})",
       "no \"version\""},
      {"no platform", R"({"id": "com.quenlo.desktop", "version": "1.2.0", "updates": "self"})",
       "no \"platform\""},
      {"no updates",
       R"({"id": "com.quenlo.desktop", "version": "1.2.0", "platform": "linux-x86_64"})",
       "no \"updates\""},
      {"id not a string",
       R"({"id": 7, "version": "1.2.0", "platform": "linux-x86_64", "updates": "self"})",
       "\"id\" is not a string"},
      {"null version",
       R"({"id": "com.quenlo.desktop", "version": null, "platform": "linux-x86_64", "updates": "self"})",
       "\"version\" is not a string"},
      {"empty id", marker_json("", "1.2.0", "linux-x86_64", "self"), "\"id\" is empty"},
      {"version not semantic", marker_json("com.quenlo.desktop", "1.2", "linux-x86_64", "self"),
       "not a semantic version"},
      {"version with a v", marker_json("com.quenlo.desktop", "v1.2.0", "linux-x86_64", "self"),
       "not a semantic version"},
      {"platform with a slash", marker_json("com.quenlo.desktop", "1.2.0", "linux/x86_64", "self"),
       "not a platform key"},
      {"platform of one word", marker_json("com.quenlo.desktop", "1.2.0", "linux", "self"),
       "not a platform key"},
      {"unknown updater", marker_json("com.quenlo.desktop", "1.2.0", "linux-x86_64", "Self"),
       "neither"},
      {"array", R"(["com.quenlo.desktop"])", "not a JSON object"},
      {"not JSON", "id = com.quenlo.desktop", "not JSON"},
      {"empty", "", "not JSON"},
      {"deeply nested", std::string(10000, '['), "not JSON"},
      {"two documents", marker_json("com.quenlo.desktop", "1.2.0", "linux-x86_64", "self") + "{}",
       "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto marker = parse_bundle_marker(c.text);
    if (c.error == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, so it is not read from
      // a valid marker.
      EXPECT_TRUE(marker.has_value()) << marker.error();
    } else {
      // This must be an ASSERT: error() may not be read from a result that holds a value. A
      // failure here ends the whole test, not just the case.
      ASSERT_FALSE(marker.has_value());
      EXPECT_NE(marker.error().find(c.error), std::string::npos) << marker.error();
    }
  }

  // The table looks only at success or failure, so the parsed values are checked here on one
  // marker.
  auto pm = parse_bundle_marker(
      marker_json("com.quenlo.desktop", "1.2.0", "linux-aarch64", "package-manager"));
  ASSERT_TRUE(pm.has_value()) << pm.error();
  EXPECT_EQ(pm->version.to_string(), "1.2.0");
  EXPECT_EQ(pm->platform, "linux-aarch64");
  EXPECT_EQ(pm->updates, UpdatedBy::kPackageManager);
}

// Compares the exact text, which pins the member order, the two-space indent and the final
// newline. The marker is built without an id, yet the text and the marker read back must carry the
// application's id.
TEST(BundleMarker, WrittenTextReadsBack) {
  const BundleMarker marker{.version = *semver::parse("1.3.0-beta.2"),
                            .platform = bundle_platform_key(),
                            .updates = UpdatedBy::kPackageManager};
  const std::string text = bundle_marker_text(marker);
  EXPECT_EQ(text, std::string(
                      "{\n  \"id\": \"com.quenlo.desktop\",\n  \"version\": \"1.3.0-beta.2\",\n") +
                      "  \"platform\": \"" + bundle_platform_key() +
                      "\",\n  \"updates\": \"package-manager\"\n}\n");
  auto back = parse_bundle_marker(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->id, kApplicationId);
  EXPECT_EQ(back->version, marker.version);
  EXPECT_EQ(back->updates, UpdatedBy::kPackageManager);
  // The platform key is system and architecture joined by a hyphen, as in "linux-x86_64".
  // check_for_update joins its two keys the same way for its lookup without an installer kind.
  EXPECT_EQ(bundle_platform_key(), std::string(os_key()) + "-" + std::string(arch_key()));
}

// The marker file as the program finds it on disk, hostile forms included: none of them
// makes a bundle, and none hangs or crashes the program.
TEST(BundleMarker, OnlyARegularFileNamingThisApplicationMakesABundle) {
  const std::string good =
      marker_json("com.quenlo.desktop", "1.2.0", bundle_platform_key(), "self");
  struct Case {
    const char* name;
    // Fills the empty folder before either reader runs.
    std::function<void(const fs::path& folder)> arrange;
    const char* error;  // nullptr: a bundle
  };
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a reader that
  // opened it plainly would hang the test.
  const Case cases[] = {
      {"valid", [&](const fs::path& f) { write_file(f / kBundleMarkerName, good); }, nullptr},
      {"missing", [](const fs::path&) {}, "No such file"},
      {"another application",
       [](const fs::path& f) {
         write_file(f / kBundleMarkerName,
                    marker_json("org.example.other", "1.2.0", bundle_platform_key(), "self"));
       },
       "names another application: org.example.other"},
      {"not JSON", [](const fs::path& f) { write_file(f / kBundleMarkerName, "\x89PNG\r\n"); },
       "not JSON"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / kBundleMarkerName); },
       "not a regular file"},
      {"a symbolic link to a valid marker",
       [&](const fs::path& f) {
         write_file(f / "elsewhere.json", good);
         // The relative target is resolved from the link's own folder and leads to a valid marker,
         // so the refusal can only come from the link itself.
         fs::create_symlink("elsewhere.json", f / kBundleMarkerName);
       },
       "symbolic link"},
      {"a FIFO (must not block)",
       [](const fs::path& f) { ASSERT_EQ(mkfifo((f / kBundleMarkerName).c_str(), 0644), 0); },
       "not a regular file"},
      {"too large",
       [&](const fs::path& f) {
         // The padded text exceeds the limit by good.size() bytes. Spaces after a JSON document
         // are allowed, so size is the only thing wrong with it.
         write_file(f / kBundleMarkerName, good + std::string(kMaxBundleMarkerSize, ' '));
       },
       "too large"},
      {"at the size limit",
       [&](const fs::path& f) {
         // Comes to exactly kMaxBundleMarkerSize bytes, which shows that the limit itself is still
         // accepted. The marker must be shorter than the limit, or the unsigned subtraction would
         // wrap.
         write_file(f / kBundleMarkerName,
                    good + std::string(kMaxBundleMarkerSize - good.size(), ' '));
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.arrange(dir.path());
    auto marker = read_bundle_marker(dir.path());
    // The executable "quenlo" is never created: its path only names the folder in which the marker
    // is looked for.
    auto bundle = bundle_path_from_executable(dir / "quenlo");
    if (c.error == nullptr) {
      EXPECT_TRUE(marker.has_value()) << marker.error();
      ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
      EXPECT_EQ(*bundle, dir.path());
    } else {
      ASSERT_FALSE(marker.has_value());
      EXPECT_NE(marker.error().find(c.error), std::string::npos) << marker.error();
      ASSERT_FALSE(bundle.has_value());
      // Whatever the marker's own error says, the lookup by executable reports the refusals in
      // this table as kNoBundle.
      EXPECT_EQ(bundle.error().kind, FailureKind::kNoBundle);
    }
  }
}

TEST(BundleMarker, UpdatesStatusSaysWhyUpdatesAreOff) {
  struct Case {
    const char* name;
    const char* updates;  // nullptr: no marker
    std::map<std::string, std::string> env;
    const char* reason;  // nullptr: updates on
  };
  // The Flatpak case without a marker must give the Flatpak reason, so the sandbox is considered
  // before the missing marker. A variable that is set but empty counts as unset.
  const Case cases[] = {
      {"self-updating bundle", "self", {}, nullptr},
      {"empty sandbox variables do not count", "self", {{"FLATPAK_ID", ""}, {"SNAP", ""}}, nullptr},
      {"no marker", nullptr, {}, kNotABundleReason},
      {"package manager", "package-manager", {}, kPackageManagerReason},
      {"Flatpak", "self", {{"FLATPAK_ID", "com.quenlo.desktop"}}, kFlatpakReason},
      {"Flatpak without a marker", nullptr, {{"FLATPAK_ID", "com.quenlo.desktop"}}, kFlatpakReason},
      {"Snap", "self", {{"SNAP", "/snap/quenlo/12"}}, kSnapReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.updates != nullptr) {
      write_file(dir / kBundleMarkerName,
                 marker_json("com.quenlo.desktop", "1.2.0", bundle_platform_key(), c.updates));
    }
    // The lookup stands in for getenv, which keeps the test independent of the environment it runs
    // in. The returned pointer refers into c.env, which outlives the call.
    auto status = updates_status(dir / "quenlo", [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.reason == nullptr) {
      EXPECT_TRUE(status.on());
      EXPECT_EQ(status.bundle, dir.path());
      EXPECT_EQ(status.reason, "");
    } else {
      EXPECT_FALSE(status.on());
      EXPECT_EQ(status.reason, c.reason);
    }
  }
}

TEST(BundleEntries, TheRulesEveryEntryFollows) {
  struct Case {
    const char* name;
    EntryType type;
    const char* link;
    // An empty string is a valid answer and means the bundle folder itself, so refusal needs
    // nullptr.
    const char* below;  // the name below the bundle folder; nullptr: refused
    const char* error;  // a part of the refusal
  };
  // A symbolic link is resolved from its own folder: "../../quenlo" in Quenlo/share/icons climbs
  // to Quenlo and stays inside, while "../.." in Quenlo/share climbs one level too far. A hard
  // link names another entry from the top of the archive, so its target carries the "Quenlo/"
  // prefix.
  constexpr Case kCases[] = {
      {"Quenlo", EntryType::kFolder, "", "", ""},
      {"Quenlo/", EntryType::kFolder, "", "", ""},
      {"Quenlo/quenlo", EntryType::kFile, "", "quenlo", ""},
      {"./Quenlo/share//icons/./a.png", EntryType::kFile, "", "share/icons/a.png", ""},
      {"Quenlo/share/icons/current", EntryType::kSymlink, "hicolor", "share/icons/current", ""},
      {"Quenlo/share/icons/up", EntryType::kSymlink, "../../quenlo", "share/icons/up", ""},
      {"Quenlo/bin/link", EntryType::kHardlink, "Quenlo/quenlo", "bin/link", ""},
      {"/Quenlo/quenlo", EntryType::kFile, "", nullptr, "absolute path"},
      {"Quenlo/../etc/passwd", EntryType::kFile, "", nullptr, "climbs out"},
      {"", EntryType::kFile, "", nullptr, "without a name"},
      {"Quenlo/out", EntryType::kSymlink, "../../etc", nullptr, "leads out of the bundle"},
      {"Quenlo/share/out", EntryType::kSymlink, "../..", nullptr, "leads out of the bundle"},
      {"Quenlo/abs", EntryType::kSymlink, "/etc/passwd", nullptr, "leads out of the bundle"},
      {"Quenlo/empty", EntryType::kSymlink, "", nullptr, "leads out of the bundle"},
      {"Quenlo/hard", EntryType::kHardlink, "/etc/passwd", nullptr, "absolute path"},
      {"Quenlo/hard", EntryType::kHardlink, "Quenlo/../../etc/passwd", nullptr, "climbs out"},
      {"Quenlo/hard", EntryType::kHardlink, "Quenlo", nullptr, "hard link to something outside"},
      {"Quenlo/dev", EntryType::kOther, "", nullptr, "device file, FIFO or socket"},
  };
  for (const auto& c : kCases) {
    // The link text is part of the trace because several cases share the name "Quenlo/hard".
    SCOPED_TRACE(std::string(c.name) + " -> " + c.link);
    auto below = check_bundle_entry({c.name, c.type, c.link});
    if (c.below != nullptr) {
      ASSERT_TRUE(below.has_value()) << below.error();
      EXPECT_EQ(*below, c.below);
    } else {
      ASSERT_FALSE(below.has_value());
      EXPECT_NE(below.error().find(c.error), std::string::npos) << below.error();
    }
  }
  // The optional second argument receives the hard link's target with the top folder removed:
  // "Q/lib/x" gives "lib/x". The top folder's name is not fixed, since "Q" works like "Quenlo".
  std::string target;
  ASSERT_TRUE(check_bundle_entry({"Q/bin/link", EntryType::kHardlink, "Q/lib/x"}, &target));
  EXPECT_EQ(target, "lib/x");
}

// Needs real links, because a chain can leave the folder although each target looks harmless as
// text. By text "a/up/.." is just "a", but on disk a/up is already the bundle folder, and one more
// ".." leaves it.
TEST(BundleEntries, LinkChainsThatLeaveTheFolderAreFoundOnDisk) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // name, target
    bool inside;
  };
  // A target that does not exist is accepted as long as its path stays inside: neither a/x nor
  // "nothing" is ever created.
  const Case cases[] = {
      {"links inside", {{"a/self", "."}, {"b", "a/self/x"}, {"dangling", "nothing"}}, true},
      // A loop proves nothing about where the link leads: refused.
      {"loop", {{"l1", "l2"}, {"l2", "l1"}}, false},
      {"chain climbing out", {{"a/up", ".."}, {"b", "a/up/.."}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "a");
    // create_symlink takes the target first and stores it unchecked, so links may be made before
    // or without their targets.
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir / name);
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto result = links_stay_inside(fd);
    close(fd);
    // The message tests the result first, since this expectation can also fail with a value
    // present, and then there is no error to read.
    EXPECT_EQ(result.has_value(), c.inside) << (result ? "" : result.error());
  }
}

}  // namespace
}  // namespace quenlo::update
