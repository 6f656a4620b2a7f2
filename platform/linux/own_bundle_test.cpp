/*
 * Runs open_own_bundle on the test program's own file, with the check callback as the probe that
 * records each folder and accepts or refuses it. The first test accepts everything and compares
 * the result with paths and stat data obtained separately; the second refuses at each kind of
 * place in turn. The test program must lie at least two folders below "/", or no kAbove folder
 * exists to refuse.
 */
#include "platform/own_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

struct Visit {
  ChainPlace place;
  std::string path;
};

// The walk shows every folder from "/" down to the one that holds this test program, in
// order, and hands back that folder with the very file that runs.
TEST(OwnBundle, WalksFromTheRootToTheFolderOfTheRunningFile) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  std::vector<Visit> visits;
  auto own = open_own_bundle([&](ChainPlace place, const std::string& path, const EntryStatus&) {
    visits.push_back({place, path});
    // An empty optional lets the walk go on; a string would end it and become the error.
    return std::optional<std::string>();
  });
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->executable, exe.string());
  EXPECT_EQ(own->bundle_path, exe.parent_path().string());
  EXPECT_EQ(own->name, exe.parent_path().filename().string());
  EXPECT_EQ(own->parent_path, exe.parent_path().parent_path().string());

  // For /opt/app/prog this grows to "/", "/opt", "/opt/app", which the walk must report as kRoot,
  // kAbove, kBundle.
  std::vector<std::string> expected_paths = {"/"};
  fs::path walked = "/";
  for (const auto& part : exe.parent_path().relative_path()) {
    walked /= part;
    expected_paths.push_back(walked.string());
  }
  // Fatal on a mismatch, since the loop indexes both vectors with one counter.
  ASSERT_EQ(visits.size(), expected_paths.size());
  for (size_t i = 0; i < visits.size(); ++i) {
    SCOPED_TRACE(expected_paths[i]);
    EXPECT_EQ(visits[i].path, expected_paths[i]);
    const ChainPlace want = i == 0                   ? ChainPlace::kRoot
                            : i + 1 == visits.size() ? ChainPlace::kBundle
                                                     : ChainPlace::kAbove;
    EXPECT_EQ(visits[i].place, want);
  }

  struct stat running {};
  ASSERT_EQ(stat("/proc/self/exe", &running), 0);
  EXPECT_EQ(own->program_status.kind, EntryStatus::Kind::kRegularFile);
  EXPECT_EQ(own->program_status.inode, running.st_ino);
  EXPECT_EQ(own->program_status.device, running.st_dev);
  EXPECT_EQ(own->program_status.owner, running.st_uid);
  // st_mode also carries the file type, which entry_status masks off.
  EXPECT_EQ(own->program_status.mode, running.st_mode & 07777);
  struct stat bundle {};
  ASSERT_EQ(fstat(own->bundle.get(), &bundle), 0);
  EXPECT_EQ(own->bundle_status.inode, bundle.st_ino);
  EXPECT_EQ(own->bundle_status.kind, EntryStatus::Kind::kFolder);
  // The open descriptor and the reported path must lead to the same folder.
  struct stat parent {};
  ASSERT_EQ(fstat(own->parent.get(), &parent), 0);
  struct stat parent_by_name {};
  ASSERT_EQ(stat(own->parent_path.c_str(), &parent_by_name), 0);
  EXPECT_EQ(parent.st_ino, parent_by_name.st_ino);
}

// A refusal at any folder ends the walk there with the refusal's own text: nothing below
// the refused folder is looked at.
TEST(OwnBundle, StopsAtTheFirstRefusedFolder) {
  for (const ChainPlace refused_place :
       {ChainPlace::kRoot, ChainPlace::kAbove, ChainPlace::kBundle}) {
    SCOPED_TRACE(static_cast<int>(refused_place));
    std::vector<ChainPlace> seen;
    auto own = open_own_bundle([&](ChainPlace place, const std::string& path, const EntryStatus&) {
      seen.push_back(place);
      return place == refused_place ? std::optional<std::string>("refused at " + path)
                                    : std::nullopt;
    });
    ASSERT_FALSE(own);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(own.error().rfind("refused at /", 0), 0u) << own.error();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), refused_place);
    // With /a/b/c/prog, a walk that went on after refusing /a would record kAbove twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), refused_place), 1);
  }
}

}  // namespace
}  // namespace quenlo::platform
