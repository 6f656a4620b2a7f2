#include "support/small_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/testing.h"

namespace quenlo::support {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr size_t kLimit = 64;

// Whatever lies where a file of the program's should be: only a regular file within the
// limit is read, and nothing blocks (a FIFO with no writer held the main thread for ever
// in a plain open) or follows a link elsewhere.
TEST(SmallFile, ReadsOnlyARegularFileWithinTheLimit) {
  struct Case {
    const char* name;
    // Puts something at `path` (in a fresh folder) and returns the path to read; most
    // cases read `path` itself.
    fs::path (*arrange)(const fs::path& path);
    std::optional<ReadErrorKind> error;  // nullopt: read, content "x..."
    const char* content;
  };
  static const Case cases[] = {
      {"a regular file",
       [](const fs::path& p) {
         write_file(p, "{\"level\": 1.5}");
         return p;
       },
       std::nullopt, "{\"level\": 1.5}"},
      {"an empty file",
       [](const fs::path& p) {
         write_file(p, "");
         return p;
       },
       std::nullopt, ""},
      {"exactly at the limit",
       [](const fs::path& p) {
         write_file(p, std::string(kLimit, 'a'));
         return p;
       },
       std::nullopt, nullptr},
      {"one byte over the limit",
       [](const fs::path& p) {
         write_file(p, std::string(kLimit + 1, 'a'));
         return p;
       },
       ReadErrorKind::kTooLarge, nullptr},
      {"a sparse file of a gibibyte",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, 1u << 30);
         return p;
       },
       ReadErrorKind::kTooLarge, nullptr},
      {"missing", [](const fs::path& p) { return p; }, ReadErrorKind::kMissing, nullptr},
      {"a missing folder on the way", [](const fs::path& p) { return p / "missing" / "x"; },
       ReadErrorKind::kMissing, nullptr},
      {"a regular file on the way",
       [](const fs::path& p) {
         write_file(p, "x");
         return p / "x";
       },
       ReadErrorKind::kMissing, nullptr},
      {"a FIFO with no writer (must not block)",
       [](const fs::path& p) {
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0) << std::strerror(errno);
         return p;
       },
       ReadErrorKind::kNotRegular, nullptr},
      {"a symbolic link to a regular file",
       [](const fs::path& p) {
         write_file(p.string() + ".real", "{}");
         fs::create_symlink(p.filename().string() + ".real", p);
         return p;
       },
       ReadErrorKind::kNotRegular, nullptr},
      {"a symbolic link to a FIFO",
       [](const fs::path& p) {
         EXPECT_EQ(mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.filename().string() + ".fifo", p);
         return p;
       },
       ReadErrorKind::kNotRegular, nullptr},
      {"a dangling symbolic link",
       [](const fs::path& p) {
         fs::create_symlink("nowhere", p);
         return p;
       },
       ReadErrorKind::kNotRegular, nullptr},
      {"a folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         return p;
       },
       ReadErrorKind::kNotRegular, nullptr},
      {"a character device that never ends", [](const fs::path&) { return fs::path("/dev/zero"); },
       ReadErrorKind::kNotRegular, nullptr},
      {"a character device that is always empty",
       [](const fs::path&) { return fs::path("/dev/null"); }, ReadErrorKind::kNotRegular, nullptr},
      {"a listening socket",
       [](const fs::path& p) {
         const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
         EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         EXPECT_EQ(listen(s, 1), 0);
         return p;  // the socket stays open (and listening) until the test ends
       },
       ReadErrorKind::kNotRegular, nullptr},
      // /proc files announce a size of 0 and hold more: the limit still holds.
      {"a file that holds more than it announced",
       [](const fs::path&) { return fs::path("/proc/self/status"); }, ReadErrorKind::kTooLarge,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.arrange(dir / "f");
    auto read = read_small_file(path, kLimit);
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, c.content ? std::string(c.content) : std::string(kLimit, 'a'));
      continue;
    }
    ASSERT_FALSE(read.has_value()) << *read;
    EXPECT_EQ(read.error().kind, *c.error) << read.error().message;
    // The message names what was refused.
    EXPECT_NE(read.error().message.find(path.string()), std::string::npos) << read.error().message;
    // The same through a folder descriptor, where the folder itself is there.
    const int folder = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;
    auto at = read_small_file_at(folder, path.filename(), kLimit);
    close(folder);
    ASSERT_FALSE(at.has_value());
    EXPECT_EQ(at.error().kind, *c.error) << at.error().message;
  }
}

// A file the kernel grows as it is read is read whole while it fits.
TEST(SmallFile, ReadsPastTheAnnouncedSizeUpToTheLimit) {
  auto read = read_small_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_NE(read->find("\nPid:"), std::string::npos);
}

// A file of the user's desktop may be a link (dotfile managers make them), but what it
// names is held to the same rules.
TEST(SmallFile, FollowsALinkOnlyWhenAskedAndStillChecksTheTarget) {
  struct Case {
    const char* name;
    const char* target;  // what the link names, in the same folder
    bool fifo;           // the target is a FIFO rather than a file holding "dirs"
    std::optional<ReadErrorKind> error;
  };
  constexpr Case cases[] = {
      {"a link to a regular file", "real", false, std::nullopt},
      {"a link to a FIFO", "fifo", true, ReadErrorKind::kNotRegular},
      {"a dangling link", "nowhere", false, ReadErrorKind::kMissing},
      {"a link to itself", "link", false, ReadErrorKind::kNotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.fifo) {
      ASSERT_EQ(mkfifo((dir / c.target).c_str(), 0600), 0);
    } else if (std::string_view(c.target) == "real") {
      write_file(dir / c.target, "dirs");
    }
    fs::create_symlink(c.target, dir / "link");
    auto read = read_small_file(dir / "link", kLimit, {.links = Links::kFollow});
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, "dirs");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, *c.error) << read.error().message;
    }
  }
}

TEST(SmallFile, ReadsANameBelowAFolderDescriptor) {
  TempDir dir;
  fs::create_directory(dir / "data");
  write_file(dir / "data" / "marker", "id");
  const int folder = open((dir / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto read = read_small_file_at(folder, "marker", kLimit);
  close(folder);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, "id");
}

// A file another user owns is refused when the caller asks for its own user's file; the
// same file is read when anyone may own it. Needs the superuser to give the file away.
TEST(SmallFile, RefusesAnotherUsersFileWhenAskedToCheck) {
  TempDir dir;
  const fs::path path = dir / "record.json";
  write_file(path, "{}");
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;
  if (chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here: " << std::strerror(errno);
  }
  auto mine = read_small_file(path, kLimit, {.owner = Owner::kThisUser});
  ASSERT_FALSE(mine.has_value());
  EXPECT_EQ(mine.error().kind, ReadErrorKind::kNotOwned);
  auto anyone = read_small_file(path, kLimit, {.owner = Owner::kAnyone});
  ASSERT_TRUE(anyone.has_value()) << anyone.error().message;
  EXPECT_EQ(*anyone, "{}");
  // And a file of this user's passes the check.
  write_file(dir / "own.json", "[]");
  auto own = read_small_file(dir / "own.json", kLimit, {.owner = Owner::kThisUser});
  ASSERT_TRUE(own.has_value()) << own.error().message;
}

}  // namespace
}  // namespace quenlo::support
