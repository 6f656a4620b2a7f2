/*
 * Checks how a user's folders are chosen and how a folder or file is closed to other users. The
 * tests of the choice mostly hand user_folder a hand-built UserEnvironment, so the machine's own
 * variables do not matter; one test changes the real HOME for a moment and puts it back.
 * PrivateFolderTest works on real entries below a fresh temporary folder and reads their modes
 * back through mode_of. Where a second user is needed, as_user forks a child that gives up root,
 * so the test process keeps its own rights. UserDownloadDir writes a user-dirs.dirs file and reads
 * it back through user_folder.
 */
#include "platform/user_folders.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/testing.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

// Unprivileged users of this machine ("nobody", and one more with no account).
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

TEST(UserFolderTest, OneRuleForHomeAndEveryXdgFolder) {
  struct Case {
    const char* name;
    UserEnvironment env;
    UserFolder folder;
    std::optional<fs::path> expected;
  };
  // The values are positional: HOME, the XDG data, config and cache folders, then the password
  // database's home. The last two stay unset in this test. The two homes differ, so a result shows
  // which one was used.
  const UserEnvironment usual{"/home/u",  std::nullopt, std::nullopt, std::nullopt,
                              "/home/pw", std::nullopt, std::nullopt};
  const UserEnvironment no_home{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                "/home/pw",   std::nullopt, std::nullopt};
  const UserEnvironment relative_home{"u",        std::nullopt, std::nullopt, std::nullopt,
                                      "/home/pw", std::nullopt, std::nullopt};
  const UserEnvironment empty_home{"",         std::nullopt, std::nullopt, std::nullopt,
                                   "/home/pw", std::nullopt, std::nullopt};
  // HOME is set but relative and there is no second home to turn to, so user_folder has to answer
  // nullopt and not a path relative to the working directory.
  const UserEnvironment nothing{"rel",        std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt};
  const UserEnvironment xdg{"/home/u",    "/x/data",    "/x/config", "/x/cache",
                            std::nullopt, std::nullopt, std::nullopt};
  // Two relative values and an empty one: absolute() turns down all three, and each folder falls
  // back to its place under HOME.
  const UserEnvironment relative_xdg{"/home/u",    "data",       "config",    "",
                                     std::nullopt, std::nullopt, std::nullopt};
  // The XDG variable is looked at before the home, so an absolute one gives an answer even when no
  // home can be found.
  const UserEnvironment xdg_without_home{"rel",        "/x/data",    "/x/config", "/x/cache",
                                         std::nullopt, std::nullopt, std::nullopt};
  // The password database's home has to pass the same absolute() test as HOME; "pw" does not.
  const UserEnvironment relative_passwd{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        "pw",         std::nullopt, std::nullopt};
  const Case cases[] = {
      {"HOME", usual, UserFolder::Home, "/home/u"},
      {"data under HOME", usual, UserFolder::Data, "/home/u/.local/share"},
      {"config under HOME", usual, UserFolder::Config, "/home/u/.config"},
      {"cache under HOME", usual, UserFolder::Cache, "/home/u/.cache"},
      // The password database's home stands in for an unset, relative or empty HOME,
      // for every folder alike.
      {"unset HOME", no_home, UserFolder::Home, "/home/pw"},
      {"unset HOME, data", no_home, UserFolder::Data, "/home/pw/.local/share"},
      {"unset HOME, cache", no_home, UserFolder::Cache, "/home/pw/.cache"},
      {"relative HOME", relative_home, UserFolder::Data, "/home/pw/.local/share"},
      {"relative HOME, config", relative_home, UserFolder::Config, "/home/pw/.config"},
      {"empty HOME", empty_home, UserFolder::Home, "/home/pw"},
      {"no usable home", nothing, UserFolder::Home, std::nullopt},
      {"no usable home, data", nothing, UserFolder::Data, std::nullopt},
      {"relative passwd home", relative_passwd, UserFolder::Cache, std::nullopt},
      {"XDG data", xdg, UserFolder::Data, "/x/data"},
      {"XDG config", xdg, UserFolder::Config, "/x/config"},
      {"XDG cache", xdg, UserFolder::Cache, "/x/cache"},
      {"XDG does not move home", xdg, UserFolder::Home, "/home/u"},
      {"relative XDG data ignored", relative_xdg, UserFolder::Data, "/home/u/.local/share"},
      {"relative XDG config ignored", relative_xdg, UserFolder::Config, "/home/u/.config"},
      {"empty XDG cache ignored", relative_xdg, UserFolder::Cache, "/home/u/.cache"},
      {"absolute XDG without a home", xdg_without_home, UserFolder::Cache, "/x/cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_folder(c.folder, c.env), c.expected);
  }
}

// current() asks the password database only when HOME is not an absolute path, so a relative HOME
// is what brings that lookup about.
TEST(UserFolderTest, TheCurrentEnvironmentFollowsTheSameRule) {
  const char* saved = std::getenv("HOME");
  // Copied, because the setenv below may change or free the text that getenv points to. nullopt
  // records that HOME was unset, so that it is unset again afterwards and not left empty.
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "relative/home", 1);
  // Both results are taken while HOME is still relative. The checks wait until HOME is restored,
  // because a failing ASSERT returns at once and would leave the changed variable to later tests
  // in this process.
  const UserEnvironment env = UserEnvironment::current();
  const auto home = user_folder(UserFolder::Home);
  restore ? ::setenv("HOME", restore->c_str(), 1) : ::unsetenv("HOME");
  ASSERT_TRUE(env.passwd_home) << "the password database was not asked";
  EXPECT_EQ(home, fs::path(*env.passwd_home));
}

// Permission bits without the file type. lstat reports on a link itself and not on its target. An
// entry that cannot be read gives 0, which is none of the modes expected in these tests, so a
// missing file fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quenlo-private-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so the pattern has to be a
    // string that can be changed. A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp makes the folder with mode 0700. It is then opened to 0755, since otherwise a second
    // user would be stopped here and a test could not tell whether the folder inside keeps them
    // out.
    m_dir = pattern;
    ::chmod(m_dir.c_str(), 0755);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // Runs `body` in a child process as user `uid` (when this test runs as root) and
  // returns its exit status; the body returns the status itself.
  static int as_user(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The order matters: groups first, then group id, then user id, because a process that has
      // given up user id 0 may no longer change its groups. Real, effective and saved ids are all
      // set, so the child cannot return to root. Status 90 marks a failed switch, apart from the 0
      // and 1 the bodies return.
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                               ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(90);
      }
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal's number, for example 139 for signal
    // 11, so a crash is not taken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path m_dir;
};

TEST_F(PrivateFolderTest, ANewFolderIsMadeOnlyForItsOwner) {
  // Neither level exists yet. create_directories makes "share" with a mode left to the umask, and
  // only the last folder is made by mkdir with 0700.
  const fs::path folder = m_dir / "share" / "com.quenlo.desktop";
  ASSERT_TRUE(make_private_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(fs::is_directory(folder.parent_path()));
  // Again on the same folder: nothing to do, no error.
  ASSERT_TRUE(make_private_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(PrivateFolderTest, AnOpenFolderAndWhatItHoldsAreClosed) {
  // As an earlier version left it: modes from the umask.
  const fs::path folder = m_dir / "data";
  fs::create_directories(folder / "webview" / "localstorage");
  std::ofstream(folder / "window-state.json") << "{}";
  std::ofstream(folder / "webview" / "cookies.sqlite") << "";
  std::ofstream(folder / "webview" / "localstorage" / "a.localstorage") << "";
  std::ofstream(folder / "script") << "#!/bin/sh\n";
  std::ofstream(m_dir / "outside") << "";
  // The walk meets the link itself. restrict_entry has to leave it alone, because chmod follows
  // links and would change "outside".
  fs::create_symlink(m_dir / "outside", folder / "link");
  // The modes are set by hand so that the starting point does not depend on the umask of whoever
  // runs the test.
  for (const char* dir : {"data", "data/webview", "data/webview/localstorage"})
    ::chmod((m_dir / dir).c_str(), 0755);
  for (const char* file : {"data/window-state.json", "data/webview/cookies.sqlite",
                           "data/webview/localstorage/a.localstorage", "outside"}) {
    ::chmod((m_dir / file).c_str(), 0644);
  }
  ::chmod((folder / "script").c_str(), 0775);

  ASSERT_TRUE(make_private_folder(folder));
  struct Case {
    const char* path;
    mode_t mode;
  };
  // Group and other bits go and the owner's stay: 0644 becomes 0600, and 0775 becomes 0700, so the
  // script can still be run by its owner. Folders also get the owner's full 0700.
  const Case cases[] = {
      {"data", 0700},
      {"data/webview", 0700},
      {"data/webview/localstorage", 0700},
      {"data/window-state.json", 0600},
      {"data/webview/cookies.sqlite", 0600},
      {"data/webview/localstorage/a.localstorage", 0600},
      {"data/script", 0700},
      // A link inside is not followed out of the folder.
      {"outside", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mode_of(m_dir / c.path), c.mode);
  }
}

// mkdir answers EEXIST for a file as well as for a folder, and make_private_folder goes on after
// that error. The S_ISDIR check that follows is what tells the two apart.
TEST_F(PrivateFolderTest, AFileInThePlaceOfTheFolderIsAnError) {
  std::ofstream(m_dir / "data") << "";
  auto made = make_private_folder(m_dir / "data");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message.find("not a folder"), std::string::npos) << made.error().message;
}

TEST_F(PrivateFolderTest, APrivateFileIsCreatedOrClosedButNeverFollowed) {
  const fs::path created = m_dir / "new.sqlite";
  ASSERT_TRUE(make_private_file(created));
  EXPECT_EQ(mode_of(created), 0600u);
  EXPECT_EQ(fs::file_size(created), 0u);

  const fs::path existing = m_dir / "old.sqlite";
  std::ofstream(existing) << "data";
  ::chmod(existing.c_str(), 0644);
  // The file is opened without O_TRUNC and its mode is changed through the descriptor, so the four
  // bytes stay.
  ASSERT_TRUE(make_private_file(existing));
  EXPECT_EQ(mode_of(existing), 0600u);
  EXPECT_EQ(fs::file_size(existing), 4u) << "the file's content was touched";

  fs::create_symlink(existing, m_dir / "link.sqlite");
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, even though the
  // target is a regular file.
  EXPECT_FALSE(make_private_file(m_dir / "link.sqlite"));
}

// What matters is what another local user can do: run the repair as an ordinary user on
// that user's own folder, then try to read its files as a second user.
TEST_F(PrivateFolderTest, AnotherUserCannotReadTheRepairedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path folder = m_dir / "data";
  fs::create_directories(folder / "webview");
  std::ofstream(folder / "webview" / "cookies.sqlite") << "session=secret";
  // Reading the file takes search permission on each folder above it as well as read permission on
  // the file, so both folders are opened too.
  for (const fs::path& p : {folder, folder / "webview"}) ::chmod(p.c_str(), 0755);
  ::chmod((folder / "webview" / "cookies.sqlite").c_str(), 0644);
  for (const fs::path& p : {folder, folder / "webview", folder / "webview" / "cookies.sqlite"}) {
    // Only an entry's owner or root may change its mode, so kUser must own all three for the
    // repair to work without root.
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  }
  const fs::path cookies = folder / "webview" / "cookies.sqlite";
  // Answers in the manner of an exit status: 0 when the file could be opened, 1 when not. The
  // descriptor goes away with the child.
  auto can_read = [&](uid_t uid) {
    return as_user(uid, [&] {
      const int fd = ::open(cookies.c_str(), O_RDONLY);
      return fd >= 0 ? 0 : 1;
    });
  };
  // Without this check the last one could pass for a wrong reason, such as a folder further up
  // that already shuts the second user out.
  ASSERT_EQ(can_read(kOtherUser), 0) << "the fixture should start readable by others";

  ASSERT_EQ(as_user(kUser, [&] { return make_private_folder(folder) ? 0 : 1; }), 0);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(cookies), 0600u);
  EXPECT_EQ(can_read(kUser), 0) << "the owner lost access";
  EXPECT_EQ(can_read(kOtherUser), 1) << "another user can still read the cookies";

  // A new folder made by the user is private from the start, whatever the umask.
  const fs::path fresh = m_dir / "fresh";
  // kUser needs write permission in m_dir to create a folder there.
  ASSERT_EQ(::chown(m_dir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(
      as_user(kUser,
              [&] {
                ::umask(0);
                // The umask is changed in the child only. At 0 it takes nothing away, so the modes
                // checked below come from the two calls themselves. The folder goes first because
                // the file is created in it.
                return make_private_folder(fresh) && make_private_file(fresh / "c.sqlite") ? 0 : 1;
              }),
      0);
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "c.sqlite"), 0600u);
}

class UserDownloadDir : public ::testing::Test {
 protected:
  void write_dirs(const std::string& text) {
    // Opening the stream empties the file, so each call replaces the text of the one before. The
    // temporary stream closes at the end of the statement, which puts the text in the file before
    // it is read.
    std::ofstream(m_dir.path() / "user-dirs.dirs") << text;
  }
  // Home /home/u, config folder m_dir.
  UserEnvironment env() const {
    UserEnvironment e;
    e.home = "/home/u";
    e.xdg_config_home = m_dir.path().string();
    return e;
  }
  std::optional<fs::path> download_dir(const UserEnvironment& e) const {
    return user_folder(UserFolder::Download, e);
  }
  quenlo::testing::TempDir m_dir;
};

TEST_F(UserDownloadDir, ReadsUserDirsTheWayGlibDoes) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<fs::path> expected;
  };
  // A trailing slash is dropped, so "$HOME/" leaves nothing after the home and names the home
  // itself. In the case without a closing quote, the search for the line's last quote finds the
  // opening one, which lies before the value, and the line is rejected. The commented line fails
  // at "#", where the key should begin.
  const Case cases[] = {
      {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", fs::path("/home/u/Downloads")},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", fs::path("/data/dl")},
      {"blanks around =", "  XDG_DOWNLOAD_DIR \t=  \"$HOME/Téléchargements/\"\n",
       fs::path("/home/u/Téléchargements")},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", fs::path("/home/u")},
      {"later line wins", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", fs::path("/b")},
      {"comment and other keys", "# XDG_DOWNLOAD_DIR=\"/x\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n",
       std::nullopt},
      {"relative path", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"missing close quote", "XDG_DOWNLOAD_DIR=\"/x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_dirs(c.file);
    EXPECT_EQ(download_dir(env()), c.expected);
  }
}

TEST_F(UserDownloadDir, EnvironmentOverrideAndFallbacks) {
  write_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  UserEnvironment e = env();
  e.xdg_download_dir = "/override";
  EXPECT_EQ(download_dir(e), fs::path("/override"));
  e.xdg_download_dir = "relative";  // ignored: not a folder anyone can name
  EXPECT_EQ(download_dir(e), fs::path("/home/u/Downloads"));
  // A relative config folder is as unusable as for every other folder: ~/.config is read.
  e.xdg_download_dir.reset();
  e.xdg_config_home = "relative";
  // The lookup moves on to /home/u/.config/user-dirs.dirs. When that file cannot be opened the
  // answer is nullopt.
  EXPECT_EQ(download_dir(e), std::nullopt) << "/home/u/.config does not exist";

  // No XDG_CONFIG_HOME: ~/.config/user-dirs.dirs.
  quenlo::testing::TempDir home;
  fs::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n";
  UserEnvironment at_home;
  at_home.home = home.path().string();
  // The home serves twice here: to find .config, and to replace $HOME in the line that is read.
  EXPECT_EQ(download_dir(at_home), home.path() / "dl");
  // A HOME that is not absolute: the home of the password database stands in, as for
  // every other folder.
  UserEnvironment from_passwd;
  from_passwd.home = "relative";
  from_passwd.passwd_home = home.path().string();
  EXPECT_EQ(download_dir(from_passwd), home.path() / "dl");

  // The system names no folder.
  quenlo::testing::TempDir empty;
  UserEnvironment none;
  none.xdg_config_home = empty.path().string();
  // The config folder is usable but holds no user-dirs.dirs. No default such as a Downloads folder
  // is made up, so callers must be ready for nullopt.
  EXPECT_EQ(download_dir(none), std::nullopt);
}

// An empty TMPDIR counts as unset. The environment holds no home, and the temporary folder does
// not need one.
TEST(UserFolderTest, TempIsTmpdirOrTheSystemsFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    fs::path expected;
  };
  const Case cases[] = {
      {"TMPDIR", "/var/tmp/u", "/var/tmp/u"},
      {"empty TMPDIR", "", "/tmp"},
      {"no TMPDIR", std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserEnvironment env;
    env.tmpdir = c.tmpdir;
    EXPECT_EQ(user_folder(UserFolder::Temp, env), c.expected);
  }
}

}  // namespace
}  // namespace quenlo::platform
