/*
 * Runs reserve_download against real temporary folders and checks both the returned path and what
 * is left on disk. Every test has its own TempDir, so files reserved in one cannot shift the copy
 * numbers expected in another. The tests go from plain numbering through names already taken,
 * racing threads, path-like suggestions and overlong names to folders that are missing or blocked
 * by a file.
 */
#include "navigation/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace quenlo::navigation {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::TempDir;

// Directory iteration has no defined order, so the names are sorted to give one comparable string.
// Each name is followed by "|": a folder holding only Downloads gives "Downloads|", an empty one
// gives "".
std::string names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) joined += n + "|";
  return joined;
}

TEST(ReserveDownload, AppendsCopyNumbersAfterTheStemUpToTheFirstDot) {
  struct Case {
    const char* suggested;
    std::vector<const char*> expected;  // names of successive reservations
  };
  const Case cases[] = {
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {"data.tar.gz", {"data.tar.gz", "data (1).tar.gz"}},
      {"notes", {"notes", "notes (1)", "notes (2)"}},
      {"trailing.", {"trailing.", "trailing (1)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    // A fresh folder for each case, from which nothing is removed: the file left by one
    // reservation is what pushes the next to the following number.
    TempDir dir;
    for (const char* expected : c.expected) {
      auto path = reserve_download(dir.path(), c.suggested);
      ASSERT_TRUE(path.has_value()) << path.error().message;
      EXPECT_EQ(*path, dir.path() / expected);
      EXPECT_TRUE(fs::is_regular_file(*path));
    }
  }
}

TEST(ReserveDownload, NeverTouchesWhatAlreadyHasTheName) {
  // The first three candidates are taken by a file, a folder and a link, so the attempts for n =
  // 0, 1 and 2 fail with EEXIST and n = 3 is claimed.
  TempDir dir;
  std::ofstream(dir.path() / "report.pdf") << "precious";
  fs::create_directory(dir.path() / "report (1).pdf");
  // A dangling link: following it would create a file elsewhere.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "report (2).pdf");

  auto path = reserve_download(dir.path(), "report.pdf");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, dir.path() / "report (3).pdf");
  std::ifstream in(dir.path() / "report.pdf");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "precious");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "report (1).pdf"));
}

TEST(ReserveDownload, ConcurrentReservationsOfOneNameGetDistinctFiles) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // One list for each thread, sized before the threads start, so no two threads touch the same
  // vector and no lock is needed. The lists are read only after the joins.
  std::vector<std::vector<fs::path>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Releases the eight threads together, so they compete for the same low numbers instead of
      // running one after another.
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto path = reserve_download(dir.path(), "report.pdf");
        if (path) got[t].push_back(*path);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<fs::path> distinct;
  size_t total = 0;
  for (const auto& paths : got) {
    total += paths.size();
    distinct.insert(paths.begin(), paths.end());
  }
  // A failed reservation is dropped inside its thread and shows up only here, as a total below 8 *
  // 25 = 200.
  EXPECT_EQ(total, size_t{kThreads * kEach});
  EXPECT_EQ(distinct.size(), total) << "two reservations shared a file";
  // Numbering has no gaps: every name from report.pdf to report (199).pdf was used once.
  EXPECT_TRUE(distinct.count(dir.path() / "report.pdf"));
  // The first file carries no number, so 200 files end at total - 1 = 199.
  EXPECT_TRUE(distinct.count(dir.path() / ("report (" + std::to_string(total - 1) + ").pdf")));
}

TEST(ReserveDownload, HostileSuggestionsStayInTheFolder) {
  struct Case {
    const char* suggested;
    const char* expected;
  };
  // A backslash is an ordinary character in a Linux file name, so the last case loses only its two
  // leading dots and keeps the rest.
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"a/b/../c.txt", "c.txt"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"dir/", "download"},
      {".bashrc", "bashrc"},
      {"...hidden.tar", "hidden.tar"},
      {"line\nbreak\r.txt", "line_break_.txt"},
      {"..\\..\\windows.ini", "\\..\\windows.ini"},
  };
  // Downloads does not exist yet and is made by the first reservation. It sits one level down so
  // that a name climbing out with ".." would appear in the listing of the parent.
  TempDir parent;
  fs::path dir = parent.path() / "Downloads";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    auto path = reserve_download(dir, c.suggested);
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(path->parent_path(), dir);
    // rfind from position 0 is a prefix test. Removing the file afterwards leaves the folder
    // empty, so the last check catches any stray file.
    EXPECT_EQ(path->filename().string().rfind(c.expected, 0), 0u) << *path;
    fs::remove(*path);
  }
  EXPECT_EQ(names_in(parent.path()), "Downloads|");
  EXPECT_EQ(names_in(dir), "");
}

TEST(ReserveDownload, LongNamesAreCutToFitWithTheirCopyNumber) {
  TempDir dir;
  // 300 bytes of two-byte characters, then an extension.
  std::string stem;
  // For copy 0, ".pdf" leaves 251 bytes for the stem, which falls inside a character and is cut
  // back to 250. For copy 1, " (1).pdf" leaves 247, cut back to 246. Both names come to 254 bytes.
  for (int i = 0; i < 150; ++i) stem += "\xc3\xa9";
  const std::string suggested = stem + ".pdf";
  for (int copy = 0; copy < 2; ++copy) {
    auto path = reserve_download(dir.path(), suggested);
    ASSERT_TRUE(path.has_value()) << path.error().message;
    const std::string name = path->filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(copy == 0 ? ".pdf" : " (1).pdf")) << name;
    // No character was cut in half: the stem is whole two-byte characters.
    size_t stem_bytes = name.size() - (copy == 0 ? 4 : 8);
    EXPECT_EQ(stem_bytes % 2, 0u);
  }
}

TEST(ReserveDownload, MissingFolderIsCreatedAndUnusableOneIsAnError) {
  TempDir dir;
  auto made = reserve_download(dir.path() / "a" / "b", "x.txt");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE(fs::is_regular_file(*made));

  // A regular file in the folder's place must come back as an error value, not as an exception.
  std::ofstream(dir.path() / "file") << "not a folder";
  auto blocked = reserve_download(dir.path() / "file", "x.txt");
  EXPECT_FALSE(blocked.has_value());
}

}  // namespace
}  // namespace quenlo::navigation
