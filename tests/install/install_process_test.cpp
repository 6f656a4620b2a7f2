// An installation by a user who may not write the bundle's folder: the helper runs as
// "nobody" (setpriv), the exchange really fails for lack of permission, and the script
// the installer hands over is run by this test, as root, with the real privileged runner,
// the way pkexec would run it after the password prompt.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/privileged.h"
#include "tests/install/install_fixture.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using namespace install_testing;

constexpr uid_t kNobody = 65534;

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

// Plays the administrator for one helper process: reads the script from `fd`, runs it
// with `runner` and writes the outcome back. Returns the script.
std::string serve_privileged_request(int fd, platform::PrivilegedRunner& runner) {
  uint32_t length = 0;
  if (!read_all(fd, &length, sizeof length)) return {};
  std::string script(length, '\0');
  if (!read_all(fd, script.data(), script.size())) return {};
  const char outcome = runner.run_script(script) ? 0 : 1;
  EXPECT_EQ(write(fd, &outcome, 1), 1);
  return script;
}

TEST(InstallAsUnprivilegedUser, AdministratorScriptInstallsOrCancelLeavesOldBundle) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv";
  TempDir root;
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  // The helper is copied out of the build tree, which "nobody" may not be able to reach.
  const fs::path helper = root / "quenlo-install-helper";
  fs::copy_file(QUENLO_INSTALL_HELPER, helper);
  const fs::path apps = root / "Applications";  // root's, 0755: nobody may not write it
  const fs::path bundle = apps / "Quenlo.app";
  const fs::path tmp = root / "tmp";
  fs::create_directories(apps);
  fs::create_directories(tmp);
  ASSERT_EQ(chown(tmp.c_str(), kNobody, kNobody), 0);

  const fs::path src = root / "src";
  write_tree(src / "Quenlo.app", kNewTree);
  const std::string new_tree = describe_tree(src / "Quenlo.app");
  const fs::path package = root / "package.tar.gz";
  tar_package(src, "Quenlo.app", "gnu", package, root.path());
  const HelperInputs in = helper_inputs(root.path(), package, signed_update(root, package, bundle));
  for (const auto& p : {in.package, in.signature, in.pubkey})
    fs::permissions(p, fs::perms::others_read, fs::perm_options::add);

  // A stand-in for pkexec that reports a dismissed password prompt.
  const fs::path cancelled = root / "pkexec-cancelled";
  std::ofstream(cancelled) << "#!/bin/sh\nexit 126\n";
  fs::permissions(cancelled, fs::perms::owner_all);

  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    int exit_code;
  };
  const Case cases[] = {
      {"administrator runs the script", {}, 0},
      {"password prompt cancelled", {cancelled.string()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    write_tree(bundle, kOldTree);
    const std::string old_tree = describe_tree(bundle);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const fs::path err = root / "helper.err";
    const pid_t pid =
        spawn_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                       helper.string(), bundle.string(), in.package.string(), in.signature.string(),
                       in.pubkey.string(), "--privileged-fd", "3"},
                      {"TMPDIR=" + tmp.string(), "HOME=/nonexistent"}, err, fds[1]);
    ASSERT_GT(pid, 0);
    close(fds[1]);
    auto runner = platform::make_pkexec_runner(c.launcher);
    const std::string script = serve_privileged_request(fds[0], *runner);
    close(fds[0]);
    const ProcessEnd end = wait_process(pid);

    EXPECT_NE(script.find("/usr/bin/perl"), std::string::npos)
        << "the permission path was not taken";
    EXPECT_EQ(end.exit_code, c.exit_code) << read_file(err);
    if (c.exit_code == 0) {
      EXPECT_EQ(describe_tree(bundle), new_tree);
      // The installed bundle belongs to the owner of the one it replaced, not to the user.
      struct stat st {};
      ASSERT_EQ(lstat((bundle / "Contents/MacOS/Quenlo").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
    } else {
      EXPECT_NE(read_file(err).find("Failed to move the new app into place"), std::string::npos)
          << read_file(err);
      EXPECT_EQ(describe_tree(bundle), old_tree);
    }
    EXPECT_EQ(list_folder(tmp), std::vector<std::string>{});
    EXPECT_EQ(list_folder(apps), std::vector<std::string>{"Quenlo.app"});
  }
}

}  // namespace
}  // namespace quenlo::update
