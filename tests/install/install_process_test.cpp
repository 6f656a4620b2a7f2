// An installation by a user who may not write the bundle's folder: the helper in the bundle
// runs as "nobody" (setpriv), the exchange really fails for lack of permission, and the
// program, arguments and package descriptor the installer hands over are run by this test,
// as root, with the real privileged runner, the way pkexec would run them after the
// password prompt.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/privileged.h"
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
    file("Contents/Resources/data", std::string(100000, 'd')),
};

bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the 4-byte length that starts a request, and the descriptor sent with it (-1 when
// none came).
bool read_length_and_fd(int fd, uint32_t& length, int& passed) {
  passed = -1;
  iovec iov{&length, sizeof length};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  if (n != static_cast<ssize_t>(sizeof length)) return false;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
      std::memcpy(&passed, CMSG_DATA(h), sizeof(int));
  }
  return true;
}

// What the helper asked the administrator to run.
struct Request {
  std::vector<std::string> words;  // the program, then its arguments
  int input_seals = -1;            // the seals of the package descriptor (-1: none sent)
  bool input_writable = true;      // whether a write to the package descriptor succeeded
  bool is_install() const { return words.size() > 1 && words[1] == "--quenlo-install-update"; }
};

// Plays the administrator for one helper process: reads the request from `fd` (the
// program, then each argument after a NUL byte, with the package's descriptor attached),
// runs it with `runner` and writes the outcome back. Returns the request.
Request serve_privileged_request(int fd, platform::PrivilegedRunner& runner) {
  Request seen;
  uint32_t length = 0;
  int passed = -1;
  if (!read_length_and_fd(fd, length, passed)) return seen;
  const platform::UniqueFd input(passed);
  std::string request(length, '\0');
  if (!read_all(fd, request.data(), request.size())) return seen;
  for (size_t start = 0;;) {
    const size_t end = request.find('\0', start);
    seen.words.push_back(request.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (input.valid()) {
    seen.input_seals = fcntl(input.get(), F_GET_SEALS);
    seen.input_writable = pwrite(input.get(), "x", 1, 0) == 1;
  }
  platform::PrivilegedCommand command{
      seen.words.front(), {seen.words.begin() + 1, seen.words.end()}, input.get()};
  const char outcome = runner.run_as_admin(command) ? 0 : 1;
  EXPECT_EQ(write(fd, &outcome, 1), 1);
  return seen;
}

// The bundle's folder is root's; the helper in the bundle runs as nobody.
class InstallAsUnprivilegedUser : public HelperInstallTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root and setpriv";
    HelperInstallTest::SetUp();
    prepare(root_bundle(kOldTree), "", kNewTree, "gnu");
    ASSERT_NO_FATAL_FAILURE(open_to_nobody());
  }
  // Runs the helper as nobody with TMPDIR `tmp`, plays the administrator for it with
  // `runner`, and waits for it. `request` receives what the helper asked the administrator
  // to run (no words when it asked nothing).
  ProcessEnd install_as_nobody(platform::PrivilegedRunner& runner, const fs::path& tmp,
                               Request& request) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "no socket pair";
      return {};
    }
    const pid_t pid = start_as_nobody(fds[1], tmp);
    close(fds[1]);
    if (pid <= 0) {
      close(fds[0]);
      ADD_FAILURE() << "the helper did not start";
      return {};
    }
    request = serve_privileged_request(fds[0], runner);
    close(fds[0]);
    return wait_process(pid);
  }
};

// The administrator is asked to run the installed program itself (the helper in the
// bundle) with fixed arguments, no path among them, and the package as a sealed file in
// memory that nobody can change; root installs from it, or a cancelled prompt leaves the
// old bundle.
TEST_F(InstallAsUnprivilegedUser,
       AdministratorInstallsFromTheSealedPackageOrCancelLeavesOldBundle) {
  // A stand-in for pkexec that reports a dismissed password prompt.
  const fs::path cancelled = m_root / "pkexec-cancelled";
  std::ofstream(cancelled) << "#!/bin/sh\nexit 126\n";
  fs::permissions(cancelled, fs::perms::owner_all);

  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    int exit_code;
  };
  const Case cases[] = {
      {"administrator runs the program", {}, 0},
      {"password prompt cancelled", {cancelled.string()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_to_old();
    auto runner = platform::make_privileged_runner(c.launcher);
    Request request;
    const ProcessEnd end = install_as_nobody(*runner, m_tmp, request);

    ASSERT_TRUE(request.is_install()) << "the permission path was not taken";
    EXPECT_EQ(request.words, (std::vector<std::string>{(m_bundle / kHelperName).string(),
                                                       "--quenlo-install-update", "1.3.0",
                                                       read_file(m_inputs.signature)}));
    const int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    EXPECT_EQ(request.input_seals & seals, seals);
    EXPECT_FALSE(request.input_writable);
    EXPECT_EQ(end.exit_code, c.exit_code) << read_file(m_err);
    if (c.exit_code == 0) {
      EXPECT_EQ(describe_tree(m_bundle), m_new);
      // The installed bundle belongs to root, not to the user.
      struct stat st {};
      ASSERT_EQ(lstat((m_bundle / "Contents/MacOS/Quenlo").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
    } else {
      EXPECT_NE(read_file(m_err).find("Failed to move the new app into place"), std::string::npos)
          << read_file(m_err);
      EXPECT_EQ(describe_tree(m_bundle), m_old);
    }
    EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
    EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
  }
}

// Runs `command` through /bin/sh as "nobody" and waits for it.
int run_as_nobody(const std::string& command, const fs::path& err) {
  const pid_t pid = spawn_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "--", "/bin/sh", "-c", command},
                                  {}, err);
  return pid > 0 ? wait_process(pid).exit_code : -1;
}

// Every entry below `root`, and `root` itself, belongs to root, and none is a link that
// leads outside (the new tree's own link stays inside).
void expect_owned_by_root(const fs::path& root) {
  struct stat st {};
  ASSERT_EQ(lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << root << " is not a folder";
  EXPECT_EQ(st.st_uid, 0u) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << entry.path();
  }
}

// The administrator's side reads nothing from the user's folders. While the administrator
// prompt is open, the user (nobody) plants work folders, links and a package of their own
// in the temporary folder; root then runs the command. The bundle path holds the verified
// new bundle, belongs to root, and holds nothing the user made.
TEST_F(InstallAsUnprivilegedUser, NothingTheUserPlantsDuringThePromptIsInstalled) {
  const fs::path attacker = m_root / "attacker";
  // The user's own tree and package, as the attacker would offer them.
  write_tree(attacker / "Evil.app", {file("Contents/MacOS/Quenlo", "evil", 0755)});
  tar_package(attacker, "Evil.app", "gnu", attacker / "evil.tar.gz", m_root.path());
  ASSERT_EQ(run({"chown", "-R", "65534:65534", attacker.string()}, m_root.path()).exit_code, 0);

  const std::string t = "'" + m_tmp.string() + "'";
  const std::string a = "'" + attacker.string() + "'";
  struct Case {
    const char* name;
    std::string attack;  // run as nobody while the prompt is open
  };
  const Case cases[] = {
      {"package files planted where the user side once left one",
       "cp " + a + "/evil.tar.gz " + t + "/quenlo-package-x && ln -s " + a + "/evil.tar.gz " + t +
           "/quenlo-package-y"},
      {"work folders planted as links to the user's tree",
       "for n in staging backup; do ln -s " + a + "/Evil.app " + t + "/quenlo-$n-planted; done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_to_old();
    // The prompt is open: the user acts, then the administrator's side runs.
    auto runner = platform::make_privileged_runner({});
    struct AttackFirst final : platform::PrivilegedRunner {
      platform::PrivilegedRunner& real;
      const Case& c;
      fs::path err_file;
      AttackFirst(platform::PrivilegedRunner& r, const Case& k, fs::path e)
          : real(r), c(k), err_file(std::move(e)) {}
      platform::Status run_as_admin(const platform::PrivilegedCommand& command) override {
        EXPECT_EQ(run_as_nobody(c.attack, err_file), 0) << read_file(err_file);
        return real.run_as_admin(command);
      }
    } attack_first(*runner, c, m_root / "attack.err");
    Request request;
    const ProcessEnd end = install_as_nobody(attack_first, m_tmp, request);
    EXPECT_TRUE(request.is_install());
    EXPECT_EQ(end.exit_code, 0) << read_file(m_err);
    EXPECT_EQ(describe_tree(m_bundle), m_new);
    expect_owned_by_root(m_bundle);
    EXPECT_EQ(read_file(attacker / "Evil.app/Contents/MacOS/Quenlo"), "evil");
    EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
  }
}

// A temporary folder on another file system (a tmpfs /tmp) and a bundle in a folder only
// root may write: there is nowhere for the user to stage, so the administrator's side,
// which stages beside the bundle itself, is asked at once, and installs.
TEST_F(InstallAsUnprivilegedUser, TempFolderOnAnotherFileSystemStillReachesTheAdministrator) {
  struct stat a {
  }, b{};
  if (stat("/dev/shm", &a) != 0 || stat(m_root.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string shm_template = "/dev/shm/quenlo-test-XXXXXX";
  ASSERT_NE(mkdtemp(shm_template.data()), nullptr);
  const fs::path tmp = shm_template;
  struct RemoveShm {
    fs::path path;
    ~RemoveShm() { fs::remove_all(path); }
  } remove_shm{tmp};
  ASSERT_EQ(chown(tmp.c_str(), kNobody, kNobody), 0);

  auto runner = platform::make_privileged_runner({});
  Request request;
  const ProcessEnd end = install_as_nobody(*runner, tmp, request);
  EXPECT_EQ(end.exit_code, 0) << read_file(m_err);
  EXPECT_TRUE(request.is_install());
  EXPECT_EQ(describe_tree(m_bundle), m_new);
  expect_owned_by_root(m_bundle);
  EXPECT_EQ(list_folder(tmp), std::vector<std::string>{});
  EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
}

// Power loss: the unpacked tree must be on the disk before the exchange makes the bundle
// path point at it, and the exchange itself afterwards. strace records the order of the
// calls of a real installation.
TEST(InstallFlush, TreeIsFlushedBeforeTheExchangeAndTheFolderAfterIt) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  TempDir root;
  const fs::path apps = root / "Applications";
  const fs::path bundle = apps / "Quenlo.app";
  write_tree(bundle, kOldTree);
  fs::create_directories(root / "tmp");
  write_tree(root / "src/Quenlo.app", kNewTree);
  const fs::path package = root / "package.tar.gz";
  tar_package(root / "src", "Quenlo.app", "gnu", package, root.path());
  const HelperInputs in = helper_inputs(root.path(), package, signed_update(root, package, bundle));
  const fs::path trace = root / "trace.txt";
  const fs::path err = root / "helper.err";
  const pid_t pid = spawn_process(
      {"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,syncfs,renameat2,rename",
       "-o", trace.string(), QUENLO_INSTALL_HELPER, bundle.string(), in.package.string(),
       in.signature.string(), in.pubkey.string()},
      {"TMPDIR=" + (root / "tmp").string()}, err);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_process(pid).exit_code, 0) << read_file(err);
  ASSERT_EQ(describe_tree(bundle), describe_tree(root / "src/Quenlo.app"));

  // The calls, in order, that succeeded, and the paths fsync wrote before the exchange.
  std::vector<std::string> calls;
  std::vector<std::string> flushed_before_exchange;
  std::vector<std::string> whole_file_system_before_exchange;  // folders syncfs was given
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" = 0") == std::string::npos) continue;
    for (const char* name : {"syncfs(", "fsync(", "fdatasync(", "renameat2(", "rename("}) {
      if (line.find(name) != std::string::npos) {
        calls.push_back(line.find("RENAME_EXCHANGE") != std::string::npos ? "exchange" : name);
        break;
      }
    }
    const bool exchanged = std::find(calls.begin(), calls.end(), "exchange") != calls.end();
    for (const char* flush : {"fsync(", "syncfs("}) {
      const size_t open = line.find(flush);
      const size_t from = open == std::string::npos ? open : line.find('<', open);
      const size_t to = from == std::string::npos ? from : line.find('>', from);
      if (!exchanged && to != std::string::npos) {
        const std::string path = line.substr(from + 1, to - from - 1);
        (flush[0] == 's' ? whole_file_system_before_exchange : flushed_before_exchange)
            .push_back(path);
        break;
      }
    }
  }
  // Every file and folder of the new tree reached the disk before any name pointed at it
  // (a flush that skipped one would leave it empty after a power cut): each by an fsync of
  // its own, or all of them by a syncfs through a folder on the bundle's file system (the
  // test's folder; the staging folder is made inside it).
  const bool whole_file_system = std::any_of(
      whole_file_system_before_exchange.begin(), whole_file_system_before_exchange.end(),
      [&](const std::string& path) { return path.starts_with(root.path().string() + "/"); });
  for (const char* name :
       {"Contents/MacOS/Quenlo", "Contents/Info.plist", "Contents/Resources/data", "Contents/MacOS",
        "Contents/Resources", "Contents"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(whole_file_system ||
                std::any_of(flushed_before_exchange.begin(), flushed_before_exchange.end(),
                            [&](const std::string& path) {
                              return path.ends_with(std::string("/") + name);
                            }))
        << read_file(trace);
  }
  const auto exchange = std::find(calls.begin(), calls.end(), "exchange");
  ASSERT_NE(exchange, calls.end()) << read_file(trace);
  const auto is_flush = [](const std::string& c) {
    return c != "exchange" && c.find("rename") == std::string::npos;
  };
  EXPECT_TRUE(std::any_of(calls.begin(), exchange, is_flush)) << read_file(trace);
  EXPECT_TRUE(std::any_of(exchange + 1, calls.end(), is_flush)) << read_file(trace);
}

// The hostile-archive table again, unpacked by a user without privileges: as root no
// permission check ever fires, so a link hidden behind a folder nobody may search would
// go unnoticed there.
TEST(UnpackAsUnprivilegedUser, HostileEntriesAreRefusedAndNothingEscapes) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv";
  TempDir root;
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path helper = root / "quenlo-install-helper";
  fs::copy_file(QUENLO_INSTALL_HELPER, helper);
  int index = 0;
  for (const auto& c : hostile_packages()) {
    SCOPED_TRACE(c.name);
    const fs::path sandbox = root / ("sandbox-" + std::to_string(index++));
    fs::create_directories(sandbox / "victim-dir");
    write_file(sandbox / "victim", "original");
    const fs::path staging = sandbox / "staging";
    fs::create_directory(staging);
    for (const auto& p : {sandbox, sandbox / "victim", sandbox / "victim-dir", staging})
      ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
    const fs::path package = root / "package.tar.gz";
    write_file(package, make_package(c.entries));
    fs::permissions(package, fs::perms::others_read, fs::perm_options::add);
    const fs::path err = root / "helper.err";
    const pid_t pid =
        spawn_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                       helper.string(), "--unpack", staging.string(), package.string()},
                      {}, err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_process(pid).exit_code, 1) << read_file(err);
    EXPECT_EQ(read_file(sandbox / "victim"), "original");
    EXPECT_TRUE(fs::is_empty(sandbox / "victim-dir"));
    EXPECT_EQ(list_folder(sandbox), (std::vector<std::string>{"staging", "victim", "victim-dir"}));
  }
}

// The user's own installation where the file system cannot exchange: the helper runs as
// an unprivileged user who owns the bundle's folder, and the attacker is another user
// (nobody). Where others may write that folder (sticky or not, or through its group), two
// moves would leave the bundle's name free for a moment, so the installation is refused
// before it unpacks and the old bundle stays the user's. In a folder of the user's alone
// the moves run. At every step the test looks: a complete bundle of the user's at the
// path, or, only between the two moves, the old bundle whole in the backup folder; then
// nobody tries to take the bundle's name.
class UserInstallWithoutExchange : public HelperInstallTest {
 protected:
  static constexpr uid_t kUser = 4242;
  void SetUp() override {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root and setpriv";
    HelperInstallTest::SetUp();
    prepare(kOldTree, "", kNewTree, "gnu");
    fs::permissions(m_root.path(), fs::perms(0755));
    fs::create_directories(m_home);
    m_helper = m_root / "quenlo-install-helper";
    fs::copy_file(QUENLO_INSTALL_HELPER, m_helper);
    for (const auto& p : {m_inputs.package, m_inputs.signature, m_inputs.pubkey})
      fs::permissions(p, fs::perms::others_read, fs::perm_options::add);
  }
  // The old bundle back, everything the user's, the folder holding it in `mode` and
  // `group`.
  void reset(mode_t mode, gid_t group) {
    reset_to_old();
    for (const auto& name : list_folder(m_apps))
      if (name != "Quenlo.app") fs::remove_all(m_apps / name);
    for (const auto& p : {m_apps, m_tmp, m_home}) ASSERT_EQ(chown(p.c_str(), kUser, kUser), 0);
    ASSERT_EQ(
        run({"chown", "-R", std::to_string(kUser) + ":" + std::to_string(kUser), m_bundle.string()},
            m_root.path())
            .exit_code,
        0);
    ASSERT_EQ(chown(m_apps.c_str(), kUser, group), 0);
    ASSERT_EQ(chmod(m_apps.c_str(), mode), 0);
  }
  // Runs the helper as the user, pausing at every step for `at_step`.
  ProcessEnd install(const std::function<void(const std::string&)>& at_step,
                     std::vector<std::string>& steps) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    const platform::UniqueFd ours(fds[0]);
    const std::string id = std::to_string(kUser);
    const pid_t pid =
        spawn_process({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                       m_helper.string(), m_bundle.string(), m_inputs.package.string(),
                       m_inputs.signature.string(), m_inputs.pubkey.string()},
                      {"TMPDIR=" + m_tmp.string(), "HOME=" + m_home.string(),
                       "QUENLO_HELPER_NO_EXCHANGE=1", "QUENLO_HELPER_PAUSE_FD=3"},
                      m_err, fds[1]);
    close(fds[1]);
    if (pid <= 0) return {};
    steps = serve_pauses(ours.get(),
                         [&](const std::string& step, const std::string&) { at_step(step); });
    return wait_process(pid);
  }

  fs::path m_home = m_root / "home";
  fs::path m_helper;
};

TEST_F(UserInstallWithoutExchange, NoOtherUserCanTakeTheBundlesName) {
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
    bool installs;
  };
  constexpr Case cases[] = {
      {"sticky folder everyone may write", 01777, kUser, false},
      {"folder everyone may write", 0777, kUser, false},
      {"folder the other user's group may write", 0770, kNobody, false},
      {"folder of the user's alone", 0755, kUser, true},
  };
  const std::string take_name = "mkdir Quenlo.app && printf evil > Quenlo.app/evil";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(reset(c.mode, c.group));
    // The old bundle waits in the user's backup folder between the two moves.
    const auto complete_bundle = [&](const std::string& step) {
      expect_a_whole_bundle(m_bundle, m_tmp, "quenlo-backup-", kUser, m_old, m_new, step);
    };
    std::vector<std::string> steps;
    const ProcessEnd end = install(
        [&](const std::string& step) {
          complete_bundle(step);
          EXPECT_NE(run_shell_as(kNobody, take_name, m_apps, m_root / "attack.err"), 0)
              << "nobody took the bundle's name at " << step;
          complete_bundle(step);
        },
        steps);
    ASSERT_FALSE(steps.empty()) << read_file(m_err);
    // Who owns the bundle path now, and what it holds.
    struct stat st {};
    ASSERT_EQ(lstat(m_bundle.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
    EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
    if (c.installs) {
      EXPECT_EQ(end.exit_code, 0) << read_file(m_err);
      EXPECT_EQ(describe_tree(m_bundle), m_new);
      EXPECT_NE(std::find(steps.begin(), steps.end(), "moving"), steps.end());
    } else {
      EXPECT_EQ(end.exit_code, 1);
      EXPECT_NE(read_file(m_err).find("may be written by other users, who could take the app's"),
                std::string::npos)
          << read_file(m_err);
      EXPECT_EQ(describe_tree(m_bundle), m_old);
      // Refused before a byte was unpacked.
      EXPECT_EQ(steps, std::vector<std::string>{"staging-made"});
    }
  }
}

}  // namespace
}  // namespace quenlo::update
