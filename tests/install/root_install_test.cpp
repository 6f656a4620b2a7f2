// The administrator's side attacked as a local user would attack it. Root runs the
// helper inside a root-owned test bundle, the way pkexec runs the installed program
// (`--quenlo-install-update VERSION SIGNATURE`, the package on standard input); the
// attacker is the user nobody (setpriv). Around every run sits a folder only root may
// read, holding a file only root may read: after each run it must keep its bytes, owner
// and mode, and the bundle must be the old tree or the verified new one.

#include "update/root_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/install/install_fixture.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using namespace install_testing;

const std::vector<Node> kOldTree = {
    file("Contents/MacOS/Quenlo", "old", 0755),
    file("Contents/Info.plist", "<plist>1.2.0</plist>"),
};
const std::vector<Node> kNewTree = {
    file("Contents/MacOS/Quenlo", "new", 0755),
    file("Contents/Info.plist", "<plist>1.3.0</plist>"),
    symlink("Contents/Current", "MacOS"),
    folder("Contents/Resources"),
    file("Contents/Resources/data", std::string(20000, 'd')),
};

// What "kept its bytes, owner and mode" compares.
std::string status_of(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  std::string text = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                     std::to_string(st.st_mode);
  if (S_ISREG(st.st_mode)) text += " " + read_file(path);
  return text;
}

class RootInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root and setpriv";
    // <root> (0755, root's) holds the bundle's folder, the package and the victim.
    fs::permissions(m_root.path(), fs::perms(0755));
    fs::create_directories(m_apps);
    fs::create_directories(m_user);
    write_tree(m_root / "src/Quenlo.app", kNewTree);
    m_new = describe_tree(m_root / "src/Quenlo.app");
    tar_package(m_root / "src", "Quenlo.app", "gnu", m_package, m_root.path());
    m_signature = signed_update(m_root, m_package, m_bundle).signature;
    // What an attack on root would reach for: a folder and a file only root may read.
    fs::create_directories(m_victim);
    write_file(m_victim / "shadow", "root:$y$secret:19000::::::\n");
    ASSERT_EQ(chmod(m_victim.c_str(), 0700), 0);
    ASSERT_EQ(chmod((m_victim / "shadow").c_str(), 0600), 0);
    m_victim_before = victim_state();
    reset();
  }

  std::vector<std::string> victim_state() const {
    std::vector<std::string> state = {status_of(m_victim), status_of(m_victim / "shadow")};
    for (const auto& name : list_folder(m_victim)) state.push_back(name);
    return state;
  }

  // The old bundle (version 1.2.0, "self") back in place, root's, and nothing else beside it.
  void reset(const std::string& version = "1.2.0", const std::string& updates = "self") {
    for (const auto& name : list_folder(m_apps)) fs::remove_all(m_apps / name);
    ASSERT_EQ(chown(m_apps.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(m_apps.c_str(), 0755), 0);
    ASSERT_EQ(chmod(m_root.path().c_str(), 0755), 0);
    write_tree(m_bundle, root_bundle(kOldTree, version, updates));
    m_old = describe_tree(m_bundle);
  }

  struct Run {
    int exit_code = -1;
    std::string err;
  };
  // Runs `program` (the bundle's helper by default) as root with `args` after it, `input`
  // as standard input (the package file when -1) and `env` added.
  Run run_root(const std::vector<std::string>& args, int input = -1,
               const std::vector<std::string>& env = {}, fs::path program = {}) {
    if (program.empty()) program = m_bundle / kHelperName;
    const platform::UniqueFd package(open(m_package.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path err = m_root / "root.err";
    const pid_t pid = spawn_process(argv, env, err, -1, input >= 0 ? input : package.get());
    if (pid <= 0) return {};
    return {wait_process(pid).exit_code, read_file(err)};
  }
  // The same run with the helper pausing at every step (QUENLO_HELPER_PAUSE_FD) and
  // `at_step` called there; `steps` receives the steps in order.
  Run run_root_paused(const std::vector<std::string>& env,
                      const std::function<void(const std::string&)>& at_step,
                      std::vector<std::string>& steps) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    const platform::UniqueFd ours(fds[0]);
    const platform::UniqueFd package(open(m_package.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::string> argv = {(m_bundle / kHelperName).string()};
    for (const auto& a : request()) argv.push_back(a);
    std::vector<std::string> all_env = env;
    all_env.push_back("QUENLO_HELPER_PAUSE_FD=3");
    const fs::path err = m_root / "root.err";
    const pid_t pid = spawn_process(argv, all_env, err, fds[1], package.get());
    close(fds[1]);
    if (pid <= 0) return {};
    steps = serve_pauses(ours.get(),
                         [&](const std::string& step, const std::string&) { at_step(step); });
    return {wait_process(pid).exit_code, read_file(err)};
  }
  std::vector<std::string> request(const std::string& version = "1.3.0") const {
    return {"--quenlo-install-update", version, m_signature};
  }

  TempDir m_root;
  fs::path m_apps = m_root / "Applications";
  fs::path m_bundle = m_apps / "Quenlo.app";
  // The package lies in a folder of the user's, as the user side's file would.
  fs::path m_user = m_root / "user";
  fs::path m_package = m_user / "package.tar.gz";
  fs::path m_victim = m_root / "victim";
  std::string m_signature;
  std::string m_old, m_new;
  std::vector<std::string> m_victim_before;
};

// Every request root must refuse before it touches a file: the bundle stays as it was,
// nothing appears beside it, and the victim keeps everything. Before the administrator's
// side derived the bundle from its own file, the first rows replaced or downgraded
// whatever folder the arguments named.
TEST_F(RootInstall, RequestsOutsideTheRulesAreRefusedWithNothingTouched) {
  const fs::path outside = m_root / "not-a-bundle";
  const fs::path other_copy = outside / kHelperName;
  const fs::path fifo = m_root / "fifo";
  const fs::path through_link = m_root / "link-to-victim";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Run()> act;
    int exit_code;
    std::string says;  // a part of the failure's text ("" for a usage failure)
  };
  const Case cases[] = {
      {"a folder named in the arguments instead of the program's own bundle",
       [&] { write_tree(outside, {file("keep", "mine")}); },
       [&] {
         return run_root({"--quenlo-install-update", outside.string(), m_package.string(),
                          m_signature, "1.3.0"});
       },
       2, "usage"},
      {"the program started from a root-owned folder without a marker",
       [&] {
         write_tree(outside, {file("keep", "mine")});
         fs::copy_file(QUENLO_INSTALL_HELPER, other_copy);
       },
       [&] { return run_root(request(), -1, {}, other_copy); }, 1, "is not a Quenlo bundle"},
      {"the bundle's folder writable by another user",
       [&] { ASSERT_EQ(chown(m_apps.c_str(), kNobody, kNobody), 0); },
       [&] { return run_root(request()); }, 1, "above the bundle may be written"},
      {"a folder further up writable by everyone, without the sticky bit",
       [&] { ASSERT_EQ(chmod(m_root.path().c_str(), 0777), 0); },
       [&] { return run_root(request()); }, 1, "above the bundle may be written"},
      {"the bundle itself belongs to another user",
       [&] { ASSERT_EQ(chown(m_bundle.c_str(), kNobody, kNobody), 0); },
       [&] { return run_root(request()); }, 1, "the bundle " + m_bundle.string() + " may be"},
      {"no marker", [&] { fs::remove(m_bundle / "quenlo-bundle.json"); },
       [&] { return run_root(request()); }, 1, "is not a Quenlo bundle"},
      {"a marker saying package-manager", [&] { reset("1.2.0", "package-manager"); },
       [&] { return run_root(request()); }, 1, "package manager"},
      {"the same version as installed", [&] { reset("1.3.0"); },
       [&] { return run_root(request()); }, 1, "not newer"},
      {"an older version than installed", [&] { reset("1.4.0"); },
       [&] { return run_root(request()); }, 1, "not newer"},
      {"a signature whose trusted comment names no version",
       [&] {
         const auto key = testing::dev_key();
         m_signature = testing::sign(m_root, key, m_package, "timestamp:1700000000");
       },
       [&] { return run_root(request()); }, 1, "does not specify the version"},
      {"a signature for another version than the one asked",
       [&] {
         const auto key = testing::dev_key();
         m_signature = testing::sign(m_root, key, m_package, "version:1.3.1");
       },
       [&] { return run_root(request()); }, 1, "was signed for version 1.3.1"},
      {"a package path through a link to a root-only file, as an argument",
       [&] { fs::create_symlink(m_victim / "shadow", through_link); },
       [&] {
         auto args = request();
         args.push_back(through_link.string());
         return run_root(args);
       },
       2, "usage"},
      {"a FIFO as the package", [&] { ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0); },
       [&] {
         const platform::UniqueFd fd(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
         return run_root(request(), fd.get());
       },
       1, std::string(kPackageUnreadable)},
      {"a device as the package", [] {},
       [&] {
         const platform::UniqueFd fd(open("/dev/zero", O_RDONLY | O_CLOEXEC));
         return run_root(request(), fd.get());
       },
       1, std::string(kPackageUnreadable)},
      {"a folder only root may read as the package", [] {},
       [&] {
         const platform::UniqueFd fd(open(m_victim.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         return run_root(request(), fd.get());
       },
       1, std::string(kPackageUnreadable)},
  };
  const std::string signature = m_signature;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    m_signature = signature;
    for (const auto& p : {outside, fifo, through_link}) fs::remove_all(p);
    c.arrange();
    const std::string before = describe_tree(m_bundle);
    const std::string outside_before = fs::exists(outside) ? describe_tree(outside) : "";
    const Run run = c.act();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // What the package is, or whether a path holds anything, is never told.
    if (c.says == kPackageUnreadable) {
      EXPECT_EQ(run.err, std::string(kPackageUnreadable) + "\n");
    }
    EXPECT_EQ(describe_tree(m_bundle), before);
    EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
    if (!outside_before.empty()) {
      EXPECT_EQ(describe_tree(outside), outside_before);
    }
    EXPECT_EQ(victim_state(), m_victim_before);
  }
  // The same request within the rules installs: the rows above were refused for their
  // one difference.
  reset();
  m_signature = signature;
  const Run run = run_root(request());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(describe_tree(m_bundle), m_new);
}

// The race fixture: at each step of the administrator's side the helper stops and lets
// nobody swap the staging folder, the bundle or the package for a link to the victim
// folder (or rewrite the package root is installing from). With the parent chain as the
// program requires it (only root may write it) every swap fails and the verified new
// bundle arrives. With the parent handed to the attacker and its check turned off (a test
// seam), the swaps succeed, and the descriptors alone must keep root inside its own tree:
// no write, owner or mode change through a link, and the bundle path holds the old tree,
// the verified new one, or only what the attacker put there (the old tree then whole where
// the attacker moved it).
TEST_F(RootInstall, SwapsAtEveryStepNeverReachOutsideTheBundle) {
  const std::string victim = m_victim.string();
  struct Attack {
    const char* name;
    std::string command;  // run by nobody in the bundle's parent
  };
  const Attack attacks[] = {
      {"staging folder swapped for a link",
       "mv \"$QUENLO_STAGING\" moved-staging && ln -s '" + victim + "' \"$QUENLO_STAGING\""},
      {"bundle swapped for a link",
       "mv Quenlo.app moved-bundle && ln -s '" + victim + "' Quenlo.app"},
      {"package rewritten and swapped for a link",
       "printf evil > '" + m_package.string() + "' && rm -f '" + m_package.string() +
           "' && ln -s '" + victim + "/shadow' '" + m_package.string() + "'"},
  };
  const char* steps[] = {"staging-made", "unpacking", "owning",
                         "setting-mode", "flushing",  "exchanging"};
  const std::string package_bytes = read_file(m_package);
  const fs::path log = m_root / "attack.log";
  int swaps_that_worked = 0;
  for (const bool parent_is_the_attackers : {false, true}) {
    for (const auto& attack : attacks) {
      for (const char* step : steps) {
        SCOPED_TRACE(
            std::string(parent_is_the_attackers ? "attacker's parent, " : "root's parent, ") +
            attack.name + " at " + step);
        reset();
        fs::remove(m_package);
        write_file(m_package, package_bytes);
        // The package is the user's file in the user's folder; root got it as a descriptor.
        ASSERT_EQ(chown(m_user.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(m_package.c_str(), kNobody, kNobody), 0);
        fs::remove(log);
        std::vector<std::string> env = {"QUENLO_HELPER_ATTACK_STEP=" + std::string(step),
                                        "QUENLO_HELPER_ATTACK=" + attack.command,
                                        "QUENLO_HELPER_ATTACK_LOG=" + log.string()};
        if (parent_is_the_attackers) {
          ASSERT_EQ(chown(m_apps.c_str(), kNobody, kNobody), 0);
          env.push_back("QUENLO_HELPER_UNCHECKED_PARENT=1");
        }
        const Run run = run_root(request(), -1, env);
        // The attack ran at that step; it could act only where it owns the parent (the
        // package is the user's own file either way).
        const std::string logged = read_file(log);
        ASSERT_EQ(logged.rfind(std::string(step) + " ", 0), 0u) << logged << run.err;
        const bool swapped = logged == std::string(step) + " 0\n";
        const bool package_attack = attack.name == attacks[2].name;
        EXPECT_EQ(swapped, parent_is_the_attackers || package_attack) << logged;
        swaps_that_worked += swapped && !package_attack ? 1 : 0;

        EXPECT_EQ(victim_state(), m_victim_before);
        struct stat st {};
        ASSERT_EQ(lstat(m_bundle.c_str(), &st), 0);
        if (S_ISLNK(st.st_mode)) {
          // The attacker's own link, left as it was; the old tree whole where they put it.
          EXPECT_TRUE(swapped);
          EXPECT_EQ(fs::read_symlink(m_bundle), m_victim);
          EXPECT_EQ(describe_tree(m_apps / "moved-bundle"), m_old);
          EXPECT_NE(run.exit_code, 0);
          continue;
        }
        const std::string now = describe_tree(m_bundle);
        EXPECT_TRUE(now == m_old || now == m_new) << now;
        // Root installs only when it saw no swap of its own tree or of the bundle.
        EXPECT_EQ(run.exit_code == 0, now == m_new) << run.err;
        if (!swapped || package_attack) {
          EXPECT_EQ(now, m_new) << run.err;
        }
        if (now == m_new) {
          EXPECT_EQ(st.st_uid, 0u);
          for (const auto& entry : fs::recursive_directory_iterator(m_bundle)) {
            ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u) << entry.path();
          }
        }
      }
    }
  }
  // The fixture really raced: every swap of the staging folder and of the bundle worked
  // where the attacker owns the parent.
  EXPECT_EQ(swaps_that_worked, 2 * static_cast<int>(std::size(steps)));
}

// Where the file system cannot exchange, the administrator's side would replace the bundle
// by two moves. In a folder others may write (the sticky, world-writable one the parent
// chain allows) another user could take the bundle's name between them: there root
// refuses before it unpacks, and the old bundle, root's, stays. In root's own folder the
// moves run and no one can take the name. At every step the test looks: the bundle path
// holds a complete bundle of root's, or, only between the two moves, the old bundle is
// whole in root's backup folder beside it; then nobody tries to take the name.
TEST_F(RootInstall, WithoutTheExchangeNoOtherUserCanTakeTheBundlesName) {
  struct Case {
    const char* name;
    mode_t parent_mode;
    bool installs;
  };
  constexpr Case cases[] = {
      {"sticky folder everyone may write", 01777, false},
      {"folder only root may write", 0755, true},
  };
  const std::string take_name = "mkdir Quenlo.app && printf evil > Quenlo.app/" +
                                std::string(kHelperName) + " && chmod 0755 Quenlo.app/" +
                                kHelperName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_EQ(chmod(m_apps.c_str(), c.parent_mode), 0);
    // The old bundle waits in root's backup folder beside the bundle between the moves.
    const auto complete_bundle = [&](const std::string& step) {
      expect_a_whole_bundle(m_bundle, m_apps, ".quenlo-backup-", 0, m_old, m_new, step);
    };
    int attacks = 0;
    std::vector<std::string> steps;
    const Run run = run_root_paused(
        {"QUENLO_HELPER_NO_EXCHANGE=1"},
        [&](const std::string& step) {
          complete_bundle(step);
          ++attacks;
          EXPECT_NE(run_shell_as(kNobody, take_name, m_apps, m_root / "attack.err"), 0)
              << "nobody took the bundle's name at " << step;
          complete_bundle(step);
        },
        steps);
    ASSERT_GT(attacks, 0);
    // Who owns the bundle path now, and what it holds.
    struct stat st {};
    ASSERT_EQ(lstat(m_bundle.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
    EXPECT_EQ(victim_state(), m_victim_before);
    if (c.installs) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(describe_tree(m_bundle), m_new);
      EXPECT_NE(std::find(steps.begin(), steps.end(), "moving"), steps.end());
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.err.find("may be written by other users, who could take the app's name"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(describe_tree(m_bundle), m_old);
      // Refused before a byte was unpacked.
      EXPECT_EQ(steps, std::vector<std::string>{"staging-made"});
    }
  }
}

// A signed package whose fetcher is 0777, whose program is set-user-ID and that holds a
// sticky world-writable folder: root installs it with no write bit for group or others
// and no special bit, everything owned by root, so no other user can change the program
// every user runs.
TEST_F(RootInstall, ArchiveModesThatLetOthersWriteAreNotInstalled) {
  const std::string package = make_package({
      {.path = "Quenlo.app/", .type = AE_IFDIR, .mode = 0777},
      {.path = "Quenlo.app/quenlo-fetch", .mode = 0777, .content = "fetcher"},
      {.path = "Quenlo.app/quenlo", .mode = 04775, .content = "program"},
      {.path = "Quenlo.app/share/", .type = AE_IFDIR, .mode = 01777},
      {.path = "Quenlo.app/share/data", .mode = 0666, .content = "data"},
      {.path = "Quenlo.app/share/implicit/deeper/file", .mode = 0664, .content = "x"},
  });
  fs::remove(m_package);
  write_file(m_package, package);
  m_signature = signed_update(m_root, m_package, m_bundle).signature;
  const Run run = run_root(request());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  struct Case {
    const char* path;
    mode_t mode;
  };
  constexpr Case cases[] = {
      {"", 0755},
      {"quenlo-fetch", 0755},
      {"quenlo", 0755},
      {"share", 0755},
      {"share/data", 0644},
      {"share/implicit", 0755},
      {"share/implicit/deeper", 0755},
      {"share/implicit/deeper/file", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(lstat((m_bundle / c.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  // What another user gets: no way to change the fetcher or to add to the folder.
  EXPECT_NE(run_shell_as(kNobody, "printf evil >> quenlo-fetch", m_bundle, m_root / "a.err"), 0);
  EXPECT_NE(run_shell_as(kNobody, "printf evil > share/planted", m_bundle, m_root / "a.err"), 0);
  EXPECT_EQ(read_file(m_bundle / "quenlo-fetch"), "fetcher");
  EXPECT_FALSE(fs::exists(m_bundle / "share/planted"));
}

// A package that unpacks to more than the cap (a small one here, set through the helper)
// is refused by root before anything is unpacked, and nothing is left beside the bundle.
TEST_F(RootInstall, PackagePastTheUnpackedCapIsRefusedBeforeUnpacking) {
  const std::string package = make_package({
      {.path = "Quenlo.app/a", .content = std::string(600 << 10, 'a')},
      {.path = "Quenlo.app/b", .content = std::string(600 << 10, 'b')},
  });
  fs::remove(m_package);
  write_file(m_package, package);
  m_signature = signed_update(m_root, m_package, m_bundle).signature;
  std::vector<std::string> steps;
  const Run run = run_root_paused(
      {"QUENLO_HELPER_MAX_UNPACKED=" + std::to_string(1 << 20)}, [](const std::string&) {}, steps);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("unpacks to more than 1 MiB"), std::string::npos) << run.err;
  EXPECT_EQ(steps, std::vector<std::string>{"staging-made"});
  EXPECT_EQ(describe_tree(m_bundle), m_old);
  EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
}

}  // namespace
}  // namespace quenlo::update
