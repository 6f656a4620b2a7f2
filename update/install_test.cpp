#include "update/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/privileged.h"
#include "tests/install/install_fixture.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using namespace install_testing;

const std::vector<Node> kOldTree = {
    file("Contents/MacOS/Quenlo", "#!/bin/sh\necho old\n", 0755),
    file("Contents/Info.plist", "<plist>1.2.0</plist>"),
    file("Contents/Resources/only-in-old.txt", "old"),
};

const std::vector<Node> kNewTree = {
    folder("Contents/MacOS"),
    file("Contents/MacOS/Quenlo", "#!/bin/sh\necho new\n", 0755),
    file("Contents/Info.plist", "<plist>1.3.0</plist>"),
    file("Contents/Frameworks/Q.framework/Versions/A/Q", "library", 0755),
    symlink("Contents/Frameworks/Q.framework/Versions/Current", "A"),
    symlink("Contents/Frameworks/Q.framework/Q", "Versions/Current/Q"),
    file("Contents/Resources/a.txt", "shared by two names"),
    hardlink("Contents/Resources/b.txt", "Contents/Resources/a.txt"),
    file("Contents/Resources/read-only.txt", "ro", 0444),
    folder("Contents/Resources/private", 0700),
    file("Contents/Resources/private/secret", "s", 0600),
};

// Real folders: <root>/Applications/Quenlo.app holds the old bundle, <root>/tmp is
// TMPDIR (same file system), <root>/home the home folder.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_apps);
    fs::create_directories(m_tmp);
    fs::create_directories(m_home);
    write_tree(m_bundle, kOldTree);
    m_old = describe_tree(m_bundle);
    m_options.home = m_home;
    m_options.diagnostic = [this](std::string_view line) { m_lines.emplace_back(line); };
  }

  struct Package {
    std::vector<uint8_t> bytes;
    AvailableUpdate update;
    std::string tree;  // describe_tree of what was packed
  };

  // Packs `nodes` below a folder named `top` with GNU tar and signs the package.
  Package tar_of(const std::vector<Node>& nodes, const std::string& format = "gnu",
                 const std::string& top = "Quenlo.app") {
    const fs::path src = m_root / ("src-" + std::to_string(m_count));
    const fs::path pkg = m_root / ("package-" + std::to_string(m_count++) + ".tar.gz");
    write_tree(src / top, nodes);
    tar_package(src, top, format, pkg, m_root.path());
    return {bytes_of(read_file(pkg)), signed_update(m_root, pkg, m_bundle),
            describe_tree(src / top)};
  }

  // Signs bytes made some other way (libarchive, or broken on purpose).
  Package signed_bytes(const std::string& bytes) {
    const fs::path pkg = m_root / ("package-" + std::to_string(m_count++) + ".tar.gz");
    write_file(pkg, bytes);
    return {bytes_of(bytes), signed_update(m_root, pkg, m_bundle), {}};
  }

  tl::expected<void, UpdateFailure> install(const Package& p) {
    return install_package(p.update, p.bytes, m_options);
  }

  // No work folder is left in either place one may be made.
  void expect_no_work_folders() {
    EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
    EXPECT_EQ(list_folder(m_apps), std::vector<std::string>{"Quenlo.app"});
  }

  bool saw_line(std::string_view part) const {
    for (const auto& l : m_lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  TempDir m_root;
  fs::path m_apps = m_root / "Applications";
  fs::path m_bundle = m_apps / "Quenlo.app";
  fs::path m_tmp = m_root / "tmp";
  fs::path m_home = m_root / "home";
  ScopedEnv m_tmpdir{"TMPDIR", m_tmp.string()};
  std::string m_old;
  InstallOptions m_options;
  std::vector<std::string> m_lines;
  int m_count = 0;
};

TEST_F(InstallTest, ExchangeInstallsGnuTarPackagesOfEveryFormat) {
  // Long names: a path over 100 bytes with a component over 100 bytes, which plain
  // ustar cannot hold but pax and GNU tar write in their own extension records.
  std::vector<Node> with_long_names = kNewTree;
  with_long_names.push_back(
      file("Contents/Resources/" + std::string(120, 'n') + "/" + std::string(140, 'f'), "long"));
  struct Case {
    const char* format;
    const char* top;
    bool long_names;
  };
  constexpr Case cases[] = {
      {"ustar", "Quenlo.app", false},
      {"pax", "Quenlo.app", true},
      {"gnu", "Quenlo.app", true},
      // The package's own folder name does not matter: the installed bundle keeps its name.
      {"gnu", "Quenlo Nightly.app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.top);
    fs::remove_all(m_bundle);
    write_tree(m_bundle, kOldTree);
    Package p = tar_of(c.long_names ? with_long_names : kNewTree, c.format, c.top);
    const time_t before = time(nullptr);
    ASSERT_TRUE(install(p).has_value()) << install(p).error().message;
    EXPECT_EQ(describe_tree(m_bundle), p.tree);
    // The bundle folder's time is the time of installation.
    struct stat st {};
    ASSERT_EQ(stat(m_bundle.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);
    expect_no_work_folders();
    EXPECT_FALSE(saw_line("moving them instead"));
  }
}

// The archive's access bits are kept, except what would let someone else change the
// installed tree: group and other write bits and the special bits go.
TEST_F(InstallTest, EntriesKeepTimesAndAccessBitsButLoseSpecialAndSharedWriteBits) {
  Package p = signed_bytes(make_package({
      {.path = "Quenlo.app/Contents/", .type = AE_IFDIR, .mode = 02775},
      {.path = "Quenlo.app/Contents/MacOS/Quenlo",
       .mode = 04755,
       .content = "setuid",
       .mtime = 1000000000},
      {.path = "Quenlo.app/Contents/MacOS/helper", .mode = 02711, .content = "setgid"},
      {.path = "Quenlo.app/Contents/shared", .type = AE_IFDIR, .mode = 01777},
      // A second entry for the same file replaces the first.
      {.path = "Quenlo.app/Contents/Info.plist", .content = "first"},
      {.path = "Quenlo.app/Contents/Info.plist", .mode = 0600, .content = "second"},
      // Folders the archive does not list are made as needed.
      {.path = "Quenlo.app/Contents/implicit/deeper/fetcher", .mode = 0777, .content = "f"},
  }));
  // Whatever the user's umask: the bits come from the archive, masked.
  const mode_t umask_before = umask(0);
  auto installed = install(p);
  umask(umask_before);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  struct Case {
    const char* path;
    mode_t mode;
  };
  constexpr Case cases[] = {
      {"Contents", 0755},
      {"Contents/MacOS/Quenlo", 0755},
      {"Contents/MacOS/helper", 0711},
      {"Contents/shared", 0755},
      {"Contents/Info.plist", 0600},
      {"Contents/implicit", 0755},
      {"Contents/implicit/deeper", 0755},
      {"Contents/implicit/deeper/fetcher", 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(lstat((m_bundle / c.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  EXPECT_EQ(read_file(m_bundle / "Contents/Info.plist"), "second");
  struct stat st {};
  ASSERT_EQ(stat((m_bundle / "Contents/MacOS/Quenlo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  // Owners are not restored: everything belongs to whoever installs.
  EXPECT_EQ(st.st_uid, getuid());
  // The bundle folder itself is 0755 whatever the umask.
  ASSERT_EQ(stat(m_bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(InstallTest, FileSystemWithoutExchangeFallsBackToTwoRenames) {
  Package p = tar_of(kNewTree);
  m_options.exchange = [](const EntryAt&, const EntryAt&) {
    return std::make_error_code(std::errc::not_supported);
  };
  ASSERT_TRUE(install(p).has_value()) << install(p).error().message;
  EXPECT_EQ(describe_tree(m_bundle), p.tree);
  EXPECT_TRUE(saw_line("cannot swap the app bundles"));
  expect_no_work_folders();
}

// With rollback on, the old bundle is kept whole beside the new one (by the exchange and by
// the fall-back moves alike), replacing a stale kept bundle, and no work folder remains.
TEST_F(InstallTest, KeepsTheOldBundleBesideTheNewOneForRollback) {
  struct Case {
    const char* name;
    bool exchange;
    bool stale;
  };
  constexpr Case cases[] = {
      {"exchange", true, false},
      {"two renames", false, false},
      {"exchange over a stale kept bundle", true, true},
  };
  const fs::path kept = m_apps / ".Quenlo.app.previous";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(m_bundle, ec);
    fs::remove_all(kept, ec);
    write_tree(m_bundle, kOldTree);
    if (c.stale) write_tree(kept, kNewTree);
    m_options.keep_previous = true;
    if (!c.exchange) {
      m_options.exchange = [](const EntryAt&, const EntryAt&) {
        return std::make_error_code(std::errc::not_supported);
      };
    } else {
      m_options.exchange = exchange_entries;
    }
    Package p = tar_of(kNewTree);
    ASSERT_TRUE(install(p).has_value());
    EXPECT_EQ(describe_tree(m_bundle), p.tree);
    EXPECT_EQ(describe_tree(kept), m_old);
    EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
    EXPECT_EQ(list_folder(m_apps),
              (std::vector<std::string>{".Quenlo.app.previous", "Quenlo.app"}));
  }
}

TEST_F(InstallTest, TempFolderOnAnotherFileSystemStagesBesideTheBundle) {
  struct stat shm {
  }, here{};
  if (stat("/dev/shm", &shm) != 0 || stat(m_root.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  ScopedEnv tmpdir("TMPDIR", "/dev/shm");
  Package p = tar_of(kNewTree);
  fs::path staged_in;
  m_options.exchange = [&](const EntryAt& staging, const EntryAt& bundle) {
    staged_in = fs::read_symlink("/proc/self/fd/" + std::to_string(staging.folder));
    return exchange_entries(staging, bundle);
  };
  ASSERT_TRUE(install(p).has_value()) << install(p).error().message;
  EXPECT_EQ(staged_in, m_apps);
  EXPECT_EQ(describe_tree(m_bundle), p.tree);
  expect_no_work_folders();
}

TEST_F(InstallTest, BundleOnItsOwnFileSystemHasNoStagingBase) {
  // The bundle is a mount point: neither TMPDIR nor its parent shares its device.
  if (mount("quenlo-test", m_bundle.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  write_tree(m_bundle, kOldTree);
  const std::string old = describe_tree(m_bundle);
  Package p = tar_of(kNewTree);
  auto result = install(p);
  umount(m_bundle.c_str());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "temp directory is not on the same mount point as the app");
  expect_no_work_folders();
}

TEST_F(InstallTest, FailuresBeforeTheSwapChangeNothing) {
  Package good = tar_of(kNewTree);
  Package tampered = good;
  tampered.bytes.back() ^= 1;
  std::string truncated_gzip(good.bytes.begin(),
                             good.bytes.begin() + static_cast<long>(good.bytes.size() / 2));
  Package missing = good;
  missing.update.bundle_path = m_apps / "Gone.app";
  Package unknown = good;
  unknown.update.bundle_path.clear();
  // The same tree as a bare tar, and gzip around the gzip package.
  const fs::path bare = m_root / "bare.tar";
  auto tar = run({"tar", "--format=gnu", "-cf", bare.string(), "-C", (m_root / "src-0").string(),
                  "Quenlo.app"},
                 m_root.path());
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  const fs::path twice = m_root / "twice.tar.gz";
  write_file(twice, std::string(good.bytes.begin(), good.bytes.end()));
  ASSERT_EQ(run({"gzip", "-f", twice.string()}, m_root.path()).exit_code, 0);
  struct Case {
    const char* name;
    Package package;
    FailureKind kind;
    std::string message_part;
  };
  const Case cases[] = {
      {"tampered package", tampered, FailureKind::kSignature, "The signature verification failed"},
      {"no bundle", missing, FailureKind::kInstall, "Gone.app"},
      {"no bundle path", unknown, FailureKind::kInstall, "not known"},
      {"truncated gzip", signed_bytes(truncated_gzip), FailureKind::kInstall, "truncated"},
      {"not an archive", signed_bytes(std::string(4096, 'x')), FailureKind::kInstall, "package"},
      {"absolute path", signed_bytes(make_package({{.path = "/Quenlo.app/x", .content = "x"}})),
       FailureKind::kInstall, "absolute"},
      {"tar without gzip", signed_bytes(read_file(bare)), FailureKind::kInstall,
       "not a gzip-compressed tar archive"},
      {"gzip of the gzip package", signed_bytes(read_file(m_root / "twice.tar.gz.gz")),
       FailureKind::kInstall, "not a gzip-compressed tar archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install(c.package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
        << result.error().message;
    EXPECT_EQ(describe_tree(m_bundle), m_old);
    expect_no_work_folders();
  }
}

// The real command, run by the real runner as root; the helper, inside the bundle, stands
// for the installed program: its administrator's side trusts the development key. A bundle
// the user may not write is not rolled back: the administrator's side keeps no old bundle
// beside the new one even when the program asks for one.
// A package that expands a thousandfold and whose signature does not hold is refused
// before anything is staged: no work folder is made, no entry unpacked, whatever the
// bytes would have become.
TEST_F(InstallTest, UnverifiedPackageIsRefusedBeforeAnythingIsStaged) {
  const std::string zeros(32u << 20, '\0');
  const std::string bomb =
      make_package({{.path = "Quenlo.app/", .type = AE_IFDIR, .mode = 0755},
                    {.path = "Quenlo.app/Contents/MacOS/Quenlo", .content = zeros}});
  ASSERT_LT(bomb.size(), zeros.size() / 100) << "the package should expand a hundredfold at least";
  const Package good = signed_bytes(bomb);
  Package tampered = good;
  tampered.bytes[tampered.bytes.size() / 2] ^= 1;
  const auto other = testing::make_key(m_root, "other");
  Package other_key = good;
  write_file(m_root / "bomb.tar.gz", bomb);
  other_key.update.signature =
      testing::sign(m_root, other, m_root / "bomb.tar.gz", "version:1.3.0");
  Package older = good;
  older.update.signature =
      testing::sign(m_root, testing::dev_key(), m_root / "bomb.tar.gz", "version:1.0.0");
  Package garbage = good;
  garbage.update.signature = "bm90IGEgc2lnbmF0dXJl";
  struct Case {
    const char* name;
    const Package& package;
    FailureKind kind;
  };
  const Case cases[] = {
      {"one byte changed", tampered, FailureKind::kSignature},
      {"signed with another key", other_key, FailureKind::kKeyMismatch},
      {"signed for another version", older, FailureKind::kVersionMismatch},
      {"no minisign signature at all", garbage, FailureKind::kMinisignEncoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InstallStep> steps;
    m_options.between_steps = [&](InstallStep step, const fs::path&) { steps.push_back(step); };
    auto result = install(c.package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_TRUE(steps.empty()) << "a work folder was made for a package that does not verify";
    EXPECT_EQ(describe_tree(m_bundle), m_old);
    expect_no_work_folders();
  }
  // The same package, rightly signed, does unpack: the cases above fail on their signature.
  m_options.between_steps = {};
  ASSERT_TRUE(install(good)) << "the good package should install";
}

TEST_F(InstallTest, PermissionDeniedRunsTheProgramItselfWithAdministratorRights) {
  if (!running_as_root()) GTEST_SKIP() << "the administrator's side needs root";
  fs::remove_all(m_bundle);
  write_tree(m_bundle, root_bundle(kOldTree));
  Package p = tar_of(kNewTree);
  m_options.keep_previous = true;
  m_options.exchange = [](const EntryAt&, const EntryAt&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  m_options.privileged_executable = m_bundle / kHelperName;
  auto runner = platform::make_privileged_runner({});
  platform::PrivilegedCommand seen;
  m_options.run_privileged =
      [&](const platform::PrivilegedCommand& command) -> tl::expected<void, std::string> {
    seen = command;
    auto status = runner->run_as_admin(command);
    if (!status) return tl::unexpected(status.error().message);
    return {};
  };
  ASSERT_TRUE(install(p).has_value()) << install(p).error().message;
  EXPECT_EQ(seen.program, m_bundle / kHelperName);
  EXPECT_EQ(seen.arguments,
            (std::vector<std::string>{"--quenlo-install-update", "1.3.0", p.update.signature}));
  EXPECT_TRUE(saw_line("needs admin privileges"));
  EXPECT_EQ(describe_tree(m_bundle), p.tree);
  expect_no_work_folders();
}

TEST_F(InstallTest, CancelledPromptLeavesTheOldBundle) {
  Package p = tar_of(kNewTree);
  m_options.exchange = [](const EntryAt&, const EntryAt&) {
    return std::make_error_code(std::errc::operation_not_permitted);
  };
  struct Case {
    const char* name;
    PrivilegedInstall run;
  };
  const Case cases[] = {
      {"prompt cancelled",
       [](const platform::PrivilegedCommand&) -> tl::expected<void, std::string> {
         return tl::unexpected(std::string("cancelled"));
       }},
      {"no runner", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_options.run_privileged = c.run;
    auto result = install(p);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to move the new app into place");
    EXPECT_EQ(describe_tree(m_bundle), m_old);
    expect_no_work_folders();
  }
}

// Another local user who may write the folders the installation works in (a shared
// folder) moves the staging folder or the bundle away at a step of the installation and
// puts a link to a folder of root's in its place. Working through descriptors, the
// installation writes, changes and removes nothing through the link, whatever rights it
// has (these tests run as root, which no permission check stops): it fails, the old
// bundle is whole (in place, or where the other user moved it), the moved staging folder
// is emptied, and the linked folder keeps its entries, modes, times and bytes.
TEST_F(InstallTest, AnotherUserSwappingANameForALinkAtAnyStepGetsNothing) {
  const fs::path victim = m_root / "victim";
  const fs::path moved = m_root / "moved";
  write_tree(victim, {file("secret", "s", 0600)});
  ASSERT_EQ(chmod(victim.c_str(), 0700), 0);
  const auto victim_state = [&] {
    std::string state = describe_tree(victim);
    for (const fs::path& p : {victim, victim / "secret"}) {
      struct stat st {};
      EXPECT_EQ(lstat(p.c_str(), &st), 0);
      state += std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return state;
  };
  const std::string victim_before = victim_state();
  Package p = tar_of(kNewTree);
  struct Case {
    const char* name;
    InstallStep step;
    bool bundle;  // the bundle is swapped, else the staging folder
  };
  constexpr Case cases[] = {
      {"staging folder, once made", InstallStep::kStagingMade, false},
      {"staging folder, while unpacking", InstallStep::kUnpacking, false},
      {"staging folder, before its mode is set", InstallStep::kSettingMode, false},
      {"staging folder, before the flush", InstallStep::kFlushing, false},
      {"staging folder, before the exchange", InstallStep::kExchanging, false},
      {"bundle, while unpacking", InstallStep::kUnpacking, true},
      {"bundle, before the exchange", InstallStep::kExchanging, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(m_bundle, ec);
    fs::remove_all(m_bundle, ec);
    fs::remove_all(moved, ec);
    for (const auto& e : list_folder(m_tmp)) fs::remove_all(m_tmp / e);
    write_tree(m_bundle, kOldTree);
    fs::path swapped;
    m_options.between_steps = [&](InstallStep step, const fs::path& staging) {
      if (step != c.step) return;
      swapped = c.bundle ? m_bundle : staging;
      fs::rename(swapped, moved);
      fs::create_directory_symlink(victim, swapped);
    };
    auto result = install(p);
    ASSERT_FALSE(swapped.empty()) << "the step never came";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "the app or the new tree was moved during the installation");
    EXPECT_EQ(victim_state(), victim_before);
    EXPECT_EQ(fs::read_symlink(swapped), victim);
    EXPECT_EQ(describe_tree(c.bundle ? moved : m_bundle), m_old);
    if (!c.bundle) {
      EXPECT_EQ(describe_tree(moved), "");
    }
    fs::remove(swapped);
  }
  // Without anyone in the way the same installation succeeds.
  m_options.between_steps = nullptr;
  fs::remove_all(m_bundle);
  fs::remove_all(moved);
  for (const auto& e : list_folder(m_tmp)) fs::remove_all(m_tmp / e);
  write_tree(m_bundle, kOldTree);
  ASSERT_TRUE(install(p).has_value());
  EXPECT_EQ(describe_tree(m_bundle), p.tree);
  EXPECT_EQ(victim_state(), victim_before);
}

// The fall-back move fails after the bundle went to the backup, and the restore fails
// too: the old bundle must end up somewhere the user finds it.
TEST_F(InstallTest, FailedRestorePreservesThePreviousVersion) {
  const fs::path beside = m_apps / "Quenlo (previous version).app";
  const fs::path at_home = m_home / "Quenlo (previous version).app";
  struct Case {
    const char* name;
    bool taken_beside;
    bool taken_at_home;
  };
  constexpr Case cases[] = {
      {"beside the bundle", false, false},
      {"name taken beside the bundle: home folder", true, false},
      {"taken in both: the backup folder is kept", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_bundle);
    fs::remove_all(beside);
    fs::remove_all(at_home);
    for (const auto& e : list_folder(m_tmp)) fs::remove_all(m_tmp / e);
    write_tree(m_bundle, kOldTree);
    if (c.taken_beside) fs::create_directory(beside);
    if (c.taken_at_home) fs::create_directory(at_home);
    Package p = tar_of(kNewTree);
    m_options.exchange = [](const EntryAt&, const EntryAt&) {
      return std::make_error_code(std::errc::not_supported);
    };
    int renames = 0;
    m_options.rename = [&](const EntryAt& from, const EntryAt& to) {
      if (renames++ == 0) return rename_entry(from, to);  // the bundle reaches the backup
      return std::make_error_code(std::errc::io_error);
    };
    auto result = install(p);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_bundle)));
    fs::path kept = !c.taken_beside ? beside : !c.taken_at_home ? at_home : fs::path();
    if (kept.empty()) {
      // The one case where a work folder stays: it holds the old bundle.
      auto left = list_folder(m_tmp);
      ASSERT_EQ(left.size(), 1u);
      kept = m_tmp / left[0] / "current_app";
    } else {
      EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
    }
    EXPECT_EQ(result.error().message,
              "failed to install the update and to restore the previous app, which was left at " +
                  kept.string());
    EXPECT_EQ(describe_tree(kept), m_old);
    EXPECT_TRUE(saw_line("failed to install the update: "));
    // A name that was already taken is left as it was.
    if (c.taken_beside) {
      EXPECT_TRUE(fs::is_empty(beside));
    }
  }
}

// Between the two moves something takes the bundle's name (as another user could in a
// shared folder): the new bundle cannot go there, the old one cannot come back, and the
// old bundle must not go with the work folders: it is kept as "(previous version)".
TEST_F(InstallTest, SomethingAtTheBundlePathBetweenTheMovesNeverCostsTheOldBundle) {
  const fs::path beside = m_apps / "Quenlo (previous version).app";
  struct Case {
    const char* name;
    std::function<void()> take;
  };
  const Case cases[] = {
      {"a file", [&] { write_file(m_bundle, "taken"); }},
      {"a folder with something in it", [&] { write_tree(m_bundle, {file("evil", "x")}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(m_bundle, ec);
    fs::remove_all(beside, ec);
    for (const auto& e : list_folder(m_tmp)) fs::remove_all(m_tmp / e);
    write_tree(m_bundle, kOldTree);
    Package p = tar_of(kNewTree);
    m_options.exchange = [](const EntryAt&, const EntryAt&) {
      return std::make_error_code(std::errc::not_supported);
    };
    bool took = false;
    m_options.between_steps = [&](InstallStep step, const fs::path&) {
      if (step != InstallStep::kMoving) return;
      took = true;
      c.take();
    };
    auto result = install(p);
    m_options.between_steps = nullptr;
    ASSERT_TRUE(took) << "the step never came";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "failed to install the update and to restore the previous app, which was left at " +
                  beside.string());
    EXPECT_EQ(describe_tree(beside), m_old);
    EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
  }
}

// The bounds of unpacking: the total the files' headers declare (a sparse file by its
// whole size) against the cap, and against the free space of the file system. A package
// past either is refused before its first entry is written, and the work folders go.
TEST_F(InstallTest, PackagePastTheCapOrTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  const fs::path src = m_root / "sparse-src";
  write_tree(src / "Quenlo.app", kNewTree);
  // A 1 TiB file that is all hole, packed by GNU tar as a sparse entry.
  const fs::path hole = src / "Quenlo.app/Contents/Resources/hole";
  ASSERT_EQ(run({"truncate", "-s", "1T", hole.string()}, m_root.path()).exit_code, 0);
  const fs::path sparse_package = m_root / "sparse.tar.gz";
  auto tar = run({"tar", "--format=pax", "--sparse", "-czf", sparse_package.string(), "-C",
                  src.string(), "Quenlo.app"},
                 m_root.path());
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  fs::remove(hole);
  const std::string mib(1 << 20, 'm');
  struct Case {
    const char* name;
    std::string package;
    uint64_t cap;
    std::string says;  // "" when it installs
  };
  const Case cases[] = {
      {"1 TiB sparse file, the build's cap", read_file(sparse_package), kMaxUnpackedBytes,
       "unpacks to more than " + std::to_string(kMaxUnpackedBytes >> 20) + " MiB"},
      {"three files of 1 MiB, a cap of 2 MiB",
       make_package({{.path = "Q/a", .content = mib},
                     {.path = "Q/b", .content = mib},
                     {.path = "Q/c", .content = mib}}),
       2 << 20, "unpacks to more than 2 MiB"},
      {"two files of 1 MiB, exactly the cap",
       make_package({{.path = "Q/a", .content = mib}, {.path = "Q/b", .content = mib}}), 2 << 20,
       ""},
      {"more than the free space", make_package({{.path = "Q/big", .content = mib}}), ~uint64_t{0},
       "not enough free space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(m_bundle, ec);
    write_tree(m_bundle, kOldTree);
    Package p = signed_bytes(c.package);
    // "more than the free space": a file system with less room than one MiB.
    const bool small = c.says == "not enough free space";
    if (small) {
      if (mount("quenlo-test", m_apps.c_str(), "tmpfs", 0, "size=512k") != 0) {
        std::fprintf(stderr, "note: cannot mount a tmpfs here; case left out\n");
        continue;
      }
      write_tree(m_bundle, kOldTree);
    }
    m_options.max_unpacked_bytes = c.cap;
    bool unpacked_an_entry = false;
    m_options.between_steps = [&](InstallStep step, const fs::path&) {
      unpacked_an_entry = unpacked_an_entry || step == InstallStep::kUnpacking;
    };
    auto result = install(p);
    const std::string now = describe_tree(m_bundle);
    const std::vector<std::string> left = list_folder(m_apps);
    if (small) umount(m_apps.c_str());
    m_options.between_steps = nullptr;
    m_options.max_unpacked_bytes = kMaxUnpackedBytes;
    if (c.says.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(read_file(m_bundle / "b"), mib);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(c.says), std::string::npos) << result.error().message;
    EXPECT_FALSE(unpacked_an_entry);
    EXPECT_EQ(now, m_old);
    EXPECT_EQ(left, std::vector<std::string>{"Quenlo.app"});
    EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
  }
}

TEST_F(InstallTest, FailedPrivilegedScriptThatEmptiedTheBundlePathPreservesIt) {
  Package p = tar_of(kNewTree);
  m_options.exchange = [](const EntryAt&, const EntryAt&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  m_options.privileged_executable = "/nonexistent/quenlo";
  const fs::path beside = m_apps / "Quenlo (previous version).app";
  // The administrator's side could put the old bundle neither back nor in place and left
  // it beside the bundle path, as it does.
  m_options.run_privileged =
      [&](const platform::PrivilegedCommand&) -> tl::expected<void, std::string> {
    fs::rename(m_bundle, beside);
    return tl::unexpected(std::string("mv failed"));
  };
  auto result = install(p);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "failed to install the update and to restore the previous app, which was left at " +
                beside.string());
  EXPECT_EQ(describe_tree(beside), m_old);
  EXPECT_EQ(list_folder(m_tmp), std::vector<std::string>{});
}

TEST(PreservePreviousVersion, NothingToDoWhenTheBundleIsInPlaceOrNoBackupExists) {
  TempDir dir;
  const fs::path bundle = dir / "Quenlo.app";
  const fs::path backup = dir / "backup";
  fs::create_directories(backup / "current_app");
  fs::create_directory(bundle);
  EXPECT_EQ(preserve_previous_version(bundle, backup, backup / "current_app", dir.path()),
            std::nullopt);
  EXPECT_TRUE(fs::exists(backup / "current_app"));
  fs::remove(bundle);
  EXPECT_EQ(preserve_previous_version(bundle, backup, backup / "missing", dir.path()),
            std::nullopt);
  // Without an extension the name has none either.
  EXPECT_EQ(preserve_previous_version(dir / "quenlo", backup, backup / "current_app", std::nullopt),
            dir / "quenlo (previous version)");
}

// Packages nobody should ever sign: each must be refused before anything lands outside
// the staging folder.
TEST(UnpackPackage, HostileEntriesAreRefusedAndNothingEscapes) {
  for (const auto& c : hostile_packages()) {
    SCOPED_TRACE(c.name);
    TempDir sandbox;
    write_file(sandbox / "victim", "original");
    fs::create_directory(sandbox / "victim-dir");
    const fs::path staging = sandbox / "staging";
    fs::create_directory(staging);
    const std::string package = make_package(c.entries);
    auto result = unpack_package(bytes_of(package), staging);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(read_file(sandbox / "victim"), "original");
    EXPECT_TRUE(fs::is_empty(sandbox / "victim-dir"));
    EXPECT_EQ(list_folder(sandbox.path()),
              (std::vector<std::string>{"staging", "victim", "victim-dir"}));
  }
}

TEST(UnpackPackage, LinksThatStayInsideAreKept) {
  TempDir dir;
  const fs::path staging = dir / "staging";
  fs::create_directory(staging);
  const std::string package = make_package({
      {.path = "./Quenlo.app/Contents/Versions/A/lib", .content = "lib"},
      {.path = "Quenlo.app/Contents/Versions/Current", .type = AE_IFLNK, .link = "A"},
      {.path = "Quenlo.app/Contents/lib", .type = AE_IFLNK, .link = "./Versions/Current/../A/lib"},
      {.path = "Quenlo.app/Contents/dangling", .type = AE_IFLNK, .link = "not-there"},
      {.path = "Quenlo.app/Contents/same", .hardlink = "Quenlo.app/Contents/Versions/A/lib"},
  });
  ASSERT_TRUE(unpack_package(bytes_of(package), staging).has_value());
  EXPECT_EQ(read_file(staging / "Contents/lib"), "lib");
  EXPECT_TRUE(fs::equivalent(staging / "Contents/same", staging / "Contents/Versions/A/lib"));
  EXPECT_TRUE(fs::is_symlink(staging / "Contents/dangling"));
}

// The unpacker writes beneath the staging folder's descriptor, not its path: when the
// folder is renamed away in the middle and a link to another folder takes its name, every
// later entry still lands in the folder that was opened, and nothing in the linked folder.
TEST(UnpackPackage, WritesBeneathTheDescriptorWhateverThePathBecomes) {
  TempDir dir;
  const fs::path staging = dir / "staging";
  const fs::path moved = dir / "moved";
  const fs::path victim = dir / "victim";
  fs::create_directory(staging);
  fs::create_directory(victim);
  const std::string package = make_package({
      {.path = "Quenlo/first", .content = "1"},
      {.path = "Quenlo/sub/", .type = AE_IFDIR, .mode = 0755},
      {.path = "Quenlo/sub/second", .content = "2"},
      {.path = "Quenlo/third", .content = "3"},
  });
  const platform::UniqueFd fd(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  int entries = 0;
  auto result = unpack_package(bytes_of(package), fd.get(), [&] {
    if (++entries != 1) return;
    fs::rename(staging, moved);
    fs::create_directory_symlink(victim, staging);
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_EQ(read_file(moved / "first"), "1");
  EXPECT_EQ(read_file(moved / "sub/second"), "2");
  EXPECT_EQ(read_file(moved / "third"), "3");
}

}  // namespace
}  // namespace quenlo::update
