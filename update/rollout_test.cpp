#include "update/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/testing.h"
#include "update/manifest.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::TempDir;

TEST(Rollout, AboutTheShareOfInstallationsTakeARelease) {
  // 1,000 installations, each with a data folder of its own.
  TempDir dir;
  constexpr int kInstallations = 1000;
  int at_20 = 0, at_50 = 0;
  for (int i = 0; i < kInstallations; ++i) {
    const fs::path data = dir / std::to_string(i);
    const bool takes_20 = takes_release(20.0, data);
    const bool takes_50 = takes_release(50.0, data);
    at_20 += takes_20;
    at_50 += takes_50;
    // The same installation decides the same way every time.
    for (int again = 0; again < 3; ++again) ASSERT_EQ(takes_release(20.0, data), takes_20) << i;
    // A wider rollout keeps everyone the narrower one had.
    if (takes_20) {
      EXPECT_TRUE(takes_50) << i;
    }
  }
  // Binomial, n = 1000: the standard deviation is about 13 at 20% and 16 at 50%; these
  // bounds are four of them away.
  EXPECT_GE(at_20, 150);
  EXPECT_LE(at_20, 250);
  EXPECT_GE(at_50, 435);
  EXPECT_LE(at_50, 565);
}

TEST(Rollout, EdgesAndInstallationsWithoutAKeptBucket) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<double> percent;
    bool has_folder;
    bool takes;
  };
  const Case cases[] = {
      {"no rollout field", std::nullopt, true, true},
      {"no rollout field, no data folder", std::nullopt, false, true},
      {"100%", 100.0, false, true},
      {"0%", 0.0, true, false},
      // Without a folder the answer could not stay the same: a partial rollout is passed.
      {"20% without a data folder", 20.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<fs::path> folder =
        c.has_folder ? std::optional<fs::path>(dir / c.name) : std::nullopt;
    EXPECT_EQ(takes_release(c.percent, folder), c.takes);
  }
  // 0.01% is the smallest share: bucket 0 only.
  EXPECT_TRUE(in_rollout(0, 0.01));
  EXPECT_FALSE(in_rollout(1, 0.01));
  EXPECT_TRUE(in_rollout(9999, 99.99 + 0.005));
  EXPECT_FALSE(in_rollout(9999, 99.99));
}

TEST(Rollout, BucketIsKeptAndABrokenFileIsDrawnAgainOnce) {
  TempDir dir;
  const fs::path file = dir / kRolloutBucketFileName;
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"not JSON", "bucket 12"},
      {"out of range", "{\"bucket\": 10000}"},
      {"negative", "{\"bucket\": -1}"},
      {"a string", "{\"bucket\": \"12\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(file, c.text);
    auto first = installation_bucket(dir.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_LT(*first, kRolloutBuckets);
    const std::string kept = testing::read_file(file);
    EXPECT_EQ(kept, "{\n  \"bucket\": " + std::to_string(*first) + "\n}");
    auto second = installation_bucket(dir.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
  }
  // A FIFO in the file's place (nobody ever writes to it) must not hold the update
  // thread: it is no bucket, and a drawn one replaces it.
  fs::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  auto drawn = installation_bucket(dir.path());
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(installation_bucket(dir.path()).value_or(kRolloutBuckets), *drawn);
  // A bucket written before is used as it is.
  testing::write_file(file, "{\"bucket\": 1999}");
  EXPECT_EQ(installation_bucket(dir.path()).value_or(0), 1999u);
  EXPECT_TRUE(takes_release(20.0, dir.path()));
  testing::write_file(file, "{\"bucket\": 2000}");
  EXPECT_FALSE(takes_release(20.0, dir.path()));
}

TEST(Rollout, ManifestFieldIsOptionalAndChecked) {
  struct Case {
    const char* name;
    nlohmann::json value;  // the "rollout" member; discarded when null
    bool ok;
    std::optional<double> percent;
  };
  const Case cases[] = {
      {"absent", nullptr, true, std::nullopt},
      {"20", 20, true, 20.0},
      {"12.5", 12.5, true, 12.5},
      {"0", 0, true, 0.0},
      {"100", 100, true, 100.0},
      {"over 100", 101, false, std::nullopt},
      {"negative", -5, false, std::nullopt},
      {"a string", "20", false, std::nullopt},
      {"a boolean", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json manifest = {{"version", "1.3.0"},
                               {"url", "https://localhost/releases/q.tar.gz"},
                               {"signature", "c2ln"}};
    manifest["rollout"] = c.value;
    auto read = read_release_manifest(manifest);
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message);
    if (c.ok) {
      EXPECT_EQ(read->rollout, c.percent);
    } else {
      EXPECT_EQ(read.error().message,
                "invalid value for `rollout`: expected a percentage from 0 to 100");
    }
  }
}

}  // namespace
}  // namespace quenlo::update
