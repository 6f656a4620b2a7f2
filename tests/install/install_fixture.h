// What the installer's tests share: bundle trees written to real folders, a description
// of a tree to compare old and new bundles by, packages made by GNU tar or (for entries
// tar would never write) by libarchive, and updates signed by the real minisign tool
// with the development key.
//
// Threads: the calling test's thread.
// Ownership: every file lives in a folder the caller owns (usually a TempDir).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/semver.h"
#include "support/testing.h"
#include "update/minisign_testing.h"
#include "update/types.h"

namespace quenlo::update::install_testing {

namespace fs = std::filesystem;
using quenlo::testing::read_file;
using quenlo::testing::run;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;

// One thing in a bundle tree. `text` is a file's content or a link's target (for a hard
// link, the path of the file it shares, relative to the tree).
struct Node {
  // SameFile: the file whose path is `text`, hard-linked into the tree (copied where it
  // cannot be linked), for large files many trees share.
  enum class Kind { File, Folder, Symlink, Hardlink, SameFile };
  Kind kind = Kind::File;
  std::string path;
  std::string text;
  mode_t mode = 0644;
};

inline Node file(std::string path, std::string text, mode_t mode = 0644) {
  return {Node::Kind::File, std::move(path), std::move(text), mode};
}
inline Node folder(std::string path, mode_t mode = 0755) {
  return {Node::Kind::Folder, std::move(path), {}, mode};
}
inline Node symlink(std::string path, std::string target) {
  return {Node::Kind::Symlink, std::move(path), std::move(target), 0777};
}
inline Node hardlink(std::string path, std::string to) {
  return {Node::Kind::Hardlink, std::move(path), std::move(to), 0};
}

inline void write_tree(const fs::path& root, const std::vector<Node>& nodes) {
  fs::create_directories(root);
  for (const auto& n : nodes) {
    const fs::path p = root / n.path;
    fs::create_directories(p.parent_path());
    switch (n.kind) {
      case Node::Kind::File:
        write_file(p, n.text);
        ASSERT_EQ(chmod(p.c_str(), n.mode), 0);
        break;
      case Node::Kind::Folder:
        fs::create_directories(p);
        ASSERT_EQ(chmod(p.c_str(), n.mode), 0);
        break;
      case Node::Kind::Symlink:
        fs::create_symlink(n.text, p);
        break;
      case Node::Kind::Hardlink:
        fs::create_hard_link(root / n.text, p);
        break;
      case Node::Kind::SameFile: {
        std::error_code ec;
        fs::create_hard_link(n.text, p, ec);
        if (ec) fs::copy_file(n.text, p);
        break;
      }
    }
  }
}

// A line per entry below `root`, sorted: path, type, permission bits, content or link
// target, and which earlier path a file shares its inode with. Times are left out: the
// bundle folder's own time changes on purpose.
inline std::string describe_tree(const fs::path& root) {
  std::vector<std::string> lines;
  std::vector<std::pair<ino_t, std::string>> inodes;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << p.lexically_relative(root).string() << " " << std::oct << (st.st_mode & 07777)
         << std::dec << " ";
    if (S_ISDIR(st.st_mode)) {
      line << "dir";
    } else if (S_ISLNK(st.st_mode)) {
      line << "link " << fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      const std::string content = read_file(p);
      line << "file " << content.size() << " " << std::hash<std::string>{}(content);
      if (st.st_nlink > 1) inodes.emplace_back(st.st_ino, p.lexically_relative(root).string());
    } else {
      line << "other";
    }
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  // Hard-link groups, named by their sorted paths.
  std::sort(inodes.begin(), inodes.end());
  for (size_t i = 0; i < inodes.size();) {
    std::string group = "group";
    size_t j = i;
    std::vector<std::string> names;
    for (; j < inodes.size() && inodes[j].first == inodes[i].first; ++j)
      names.push_back(inodes[j].second);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) group += " " + n;
    lines.push_back(group);
    i = j;
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Makes `package` from the folder `parent/top` with GNU tar in `format` (ustar, pax, gnu).
inline void tar_package(const fs::path& parent, const std::string& top, const std::string& format,
                        const fs::path& package, const fs::path& scratch) {
  auto r = run({"tar", "--format=" + format, "-czf", package.string(), "-C", parent.string(), top},
               scratch);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// One entry for a package written by libarchive, with whatever name, type and mode.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  mode_t mode = 0644;
  std::string content{};     // regular files
  std::string link{};        // symlink target
  std::string hardlink{};    // hard-link target (an entry path)
  time_t mtime = 978307200;  // 2001-01-01
};

// A gzip-compressed pax archive of `entries`, in order. Several entries may name the same
// path.
inline std::string make_package(const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    if (!e.hardlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
      if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
      archive_entry_set_size(entry,
                             e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    archive_entry_set_perm(entry, e.mode);
    EXPECT_GE(archive_write_header(a, entry), ARCHIVE_WARN) << archive_error_string(a);
    if (e.type == AE_IFREG && e.hardlink.empty() && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Packages nobody should ever sign: each must be refused, and nothing may land outside
// the staging folder, whose parent holds a file "victim" and an empty folder "victim-dir".
struct HostileCase {
  const char* name;
  std::vector<Entry> entries;
};

inline std::vector<HostileCase> hostile_packages() {
  return {
      {"dot-dot after the top folder", {{.path = "Quenlo.app/../victim", .content = "pwned"}}},
      {"dot-dot deeper", {{.path = "Quenlo.app/Contents/../../victim", .content = "pwned"}}},
      {"absolute path", {{.path = "/victim", .content = "pwned"}}},
      {"absolute symlink, then a file through it",
       {{.path = "Quenlo.app/out", .type = AE_IFLNK, .link = "/"},
        {.path = "Quenlo.app/out/victim", .content = "pwned"}}},
      {"climbing symlink, then a file through it",
       {{.path = "Quenlo.app/Contents/out", .type = AE_IFLNK, .link = "../../victim-dir"},
        {.path = "Quenlo.app/Contents/out/evil", .content = "pwned"}}},
      {"chain of links that each look harmless",
       {{.path = "Quenlo.app/a/", .type = AE_IFDIR, .mode = 0755},
        {.path = "Quenlo.app/a/up", .type = AE_IFLNK, .link = ".."},
        {.path = "Quenlo.app/b", .type = AE_IFLNK, .link = "a/up/.."}}},
      {"file through that chain",
       {{.path = "Quenlo.app/a/", .type = AE_IFDIR, .mode = 0755},
        {.path = "Quenlo.app/a/up", .type = AE_IFLNK, .link = ".."},
        {.path = "Quenlo.app/b", .type = AE_IFLNK, .link = "a/up/.."},
        {.path = "Quenlo.app/b/victim-dir/evil", .content = "pwned"}}},
      {"hard link to an absolute path", {{.path = "Quenlo.app/h", .hardlink = "/etc/hostname"}}},
      {"hard link climbing out", {{.path = "Quenlo.app/h", .hardlink = "Quenlo.app/../victim"}}},
      {"hard link through a link",
       {{.path = "Quenlo.app/a/", .type = AE_IFDIR, .mode = 0755},
        {.path = "Quenlo.app/a/up", .type = AE_IFLNK, .link = ".."},
        {.path = "Quenlo.app/b", .type = AE_IFLNK, .link = "a/up/.."},
        {.path = "Quenlo.app/h", .hardlink = "Quenlo.app/b/victim"}}},
      {"character device", {{.path = "Quenlo.app/null", .type = AE_IFCHR, .mode = 0666}}},
      {"block device", {{.path = "Quenlo.app/disk", .type = AE_IFBLK, .mode = 0660}}},
      {"FIFO", {{.path = "Quenlo.app/pipe", .type = AE_IFIFO, .mode = 0644}}},
      // Links the kernel cannot follow prove nothing about where they lead. As an
      // unprivileged user a folder without search permission hides "up -> ..".
      {"chain through a folder nobody may search",
       {{.path = "Quenlo.app/secret/", .type = AE_IFDIR, .mode = 0600},
        {.path = "Quenlo.app/secret/up", .type = AE_IFLNK, .link = ".."},
        {.path = "Quenlo.app/b", .type = AE_IFLNK, .link = "secret/up/.."}}},
      {"loop of links",
       {{.path = "Quenlo.app/a", .type = AE_IFLNK, .link = "b"},
        {.path = "Quenlo.app/b", .type = AE_IFLNK, .link = "a"}}},
      {"dangling link that climbs after the missing part",
       {{.path = "Quenlo.app/a/", .type = AE_IFDIR, .mode = 0755},
        {.path = "Quenlo.app/a/up", .type = AE_IFLNK, .link = ".."},
        {.path = "Quenlo.app/d", .type = AE_IFLNK, .link = "a/up/missing/../.."}}},
      {"file used as a folder by a link",
       {{.path = "Quenlo.app/f", .content = "x"},
        {.path = "Quenlo.app/a/", .type = AE_IFDIR, .mode = 0755},
        {.path = "Quenlo.app/a/up", .type = AE_IFLNK, .link = ".."},
        {.path = "Quenlo.app/d", .type = AE_IFLNK, .link = "a/up/f/../.."}}},
  };
}

// An update for the bundle at `bundle`, announcing 1.3.0, whose signature covers the file
// `package` (signed by minisign with the development key, the version in the trusted
// comment).
inline AvailableUpdate signed_update(const TempDir& scratch, const fs::path& package,
                                     const fs::path& bundle) {
  AvailableUpdate update;
  update.version = *semver::parse("1.3.0");
  update.current_version = *semver::parse("1.2.0");
  const auto key = testing::dev_key();
  update.pubkey = key.pubkey_b64;
  update.signature = testing::sign(scratch, key, package, "version:1.3.0");
  update.bundle_path = bundle;
  return update;
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// The entries of a folder, sorted (for "nothing was left behind" checks).
inline std::vector<std::string> list_folder(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Where a bundle replaced by two moves is at `step` of the installation: at `bundle` a
// folder of `owner` holding the old tree or the new one whole, or, only between the two
// moves, the old tree whole in the one backup folder (`<backup_prefix>XXXXXX/current_app`
// in `backup_parent`).
inline void expect_a_whole_bundle(const fs::path& bundle, const fs::path& backup_parent,
                                  const std::string& backup_prefix, uid_t owner,
                                  const std::string& old_tree, const std::string& new_tree,
                                  const std::string& step) {
  SCOPED_TRACE("at " + step);
  struct stat st {};
  if (lstat(bundle.c_str(), &st) != 0) {
    EXPECT_EQ(step, "moving");
    int kept = 0;
    for (const auto& name : list_folder(backup_parent)) {
      const fs::path backup = backup_parent / name / "current_app";
      if (name.starts_with(backup_prefix) && fs::exists(backup)) {
        EXPECT_EQ(describe_tree(backup), old_tree);
        ++kept;
      }
    }
    EXPECT_EQ(kept, 1);
    return;
  }
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, owner);
  const std::string now = describe_tree(bundle);
  EXPECT_TRUE(now == old_tree || now == new_tree) << now;
}

// ---- The helper process (tools/install-helpers) --------------------------------------

// The files the helper reads besides the package: the signature and the public key, as
// the Base64 texts the manifest and the settings carry.
struct HelperInputs {
  fs::path package;
  fs::path signature;
  fs::path pubkey;
};

inline HelperInputs helper_inputs(const fs::path& dir, const fs::path& package,
                                  const AvailableUpdate& update) {
  HelperInputs in{package, dir / "signature.b64", dir / "pubkey.b64"};
  write_file(in.signature, update.signature);
  write_file(in.pubkey, update.pubkey);
  return in;
}

// Starts `argv` (argv[0] a path) with `env` added to the environment, standard error
// into `err_file`, `pass_fd` (if not -1) as descriptor 3 and `input` (if not -1) as
// standard input, the null device otherwise.
inline pid_t spawn_process(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const fs::path& err_file,
                           int pass_fd = -1, int input = -1) {
  const quenlo::testing::SpawnArrays arrays(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0666);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, arrays.argv()[0], &actions, nullptr, arrays.argv(), arrays.envp());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

struct ProcessEnd {
  int exit_code = -1;  // 128 + signal when killed
  long max_rss_kib = 0;
};

inline ProcessEnd wait_process(pid_t pid) {
  ProcessEnd end;
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return end;
  }
  end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  end.max_rss_kib = usage.ru_maxrss;
  return end;
}

// Runs `command` through /bin/sh as the user `uid` (setpriv, no groups) in `folder` and
// waits for it; its exit status.
inline int run_shell_as(uid_t uid, const std::string& command, const fs::path& folder,
                        const fs::path& err_file) {
  const std::string id = std::to_string(uid);
  const pid_t pid =
      spawn_process({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                     "/bin/sh", "-c", "cd '" + folder.string() + "' && " + command},
                    {}, err_file);
  return pid > 0 ? wait_process(pid).exit_code : -1;
}

// The test's side of QUENLO_HELPER_PAUSE_FD (tools/install-helpers): for every step the
// helper reports on `fd`, calls `at_step(step, staging)` and then lets the helper go on.
// Returns the steps in order once the helper has closed its end.
inline std::vector<std::string> serve_pauses(
    int fd, const std::function<void(const std::string&, const std::string&)>& at_step) {
  std::vector<std::string> steps;
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    const size_t space = line.find(' ');
    const std::string step = line.substr(0, space);
    steps.push_back(step);
    at_step(step, space == std::string::npos ? "" : line.substr(space + 1));
    line.clear();
    if (write(fd, "g", 1) != 1) break;
  }
  return steps;
}

// ---- A helper installation set up on disk ---------------------------------------------

// The user "nobody", who runs the helper where a test needs permission checks to fire.
inline constexpr uid_t kNobody = 65534;

// The administrator's side installs only into the bundle its own file lies in; this needs
// root (tests that run it skip without).
inline bool running_as_root() { return geteuid() == 0; }

#ifdef QUENLO_INSTALL_HELPER
// The helper's name inside a test bundle, where it stands for the installed program.
inline constexpr char kHelperName[] = "quenlo-install-helper";

// A bundle the administrator's side takes for its own: `nodes`, the helper as its program
// and a marker of `version` saying `updates` ("self" or "package-manager").
inline std::vector<Node> root_bundle(std::vector<Node> nodes, const std::string& version = "1.2.0",
                                     const std::string& updates = "self") {
  // Linked where it may be: the helper is large, and many trees hold it.
  struct stat st {};
  const bool linkable = stat(QUENLO_INSTALL_HELPER, &st) == 0 && st.st_uid == 0 &&
                        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (linkable) {
    nodes.push_back({Node::Kind::SameFile, kHelperName, QUENLO_INSTALL_HELPER, 0755});
  } else {
    nodes.push_back(file(kHelperName, read_file(QUENLO_INSTALL_HELPER), 0755));
  }
  nodes.push_back(file("quenlo-bundle.json", "{\"id\": \"com.quenlo.desktop\", \"version\": \"" +
                                                 version + "\", \"platform\": \"linux-x86_64\", " +
                                                 "\"updates\": \"" + updates + "\"}\n"));
  return nodes;
}
#endif

#ifdef QUENLO_INSTALL_HELPER
// A bundle in <root>/Applications, TMPDIR <root>/tmp, and a signed package of the next
// version, for the helper process to install.
class HelperInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_apps);
    fs::create_directories(m_tmp);
  }
  // Writes the old bundle and the package: `new_nodes` packed by tar in `format`, or, when
  // `package_bytes_or_empty` is not empty, those bytes as they are.
  void prepare(const std::vector<Node>& old_nodes, const std::string& package_bytes_or_empty,
               const std::vector<Node>& new_nodes = {}, const std::string& format = "pax") {
    m_old_nodes = old_nodes;
    write_tree(m_bundle, old_nodes);
    m_old = describe_tree(m_bundle);
    const fs::path package = m_root / "package.tar.gz";
    if (package_bytes_or_empty.empty()) {
      write_tree(m_root / "src/Quenlo.app", new_nodes);
      m_new = describe_tree(m_root / "src/Quenlo.app");
      tar_package(m_root / "src", "Quenlo.app", format, package, m_root.path());
    } else {
      write_file(package, package_bytes_or_empty);
    }
    m_inputs = helper_inputs(m_root.path(), package, signed_update(m_root, package, m_bundle));
  }
  // The old bundle back in place and the temporary folder empty.
  void reset_to_old() {
    for (const auto& name : list_folder(m_tmp)) fs::remove_all(m_tmp / name);
    if (describe_tree(m_bundle) != m_old) {
      fs::remove_all(m_bundle);
      write_tree(m_bundle, m_old_nodes);
    }
  }
  // For a helper run as "nobody": the root folder open to it (0755) while Applications
  // stays root's, the temporary folder its own and the inputs readable. The old bundle
  // must be a root_bundle: the helper copy in it is the installed program nobody runs.
  void open_to_nobody() {
    fs::permissions(m_root.path(), fs::perms(0755));
    ASSERT_EQ(chown(m_tmp.c_str(), kNobody, kNobody), 0);
    for (const auto& p : {m_inputs.package, m_inputs.signature, m_inputs.pubkey})
      fs::permissions(p, fs::perms::others_read, fs::perm_options::add);
  }
  // Starts the bundle's helper as nobody with TMPDIR `tmp`; it hands its administrator's
  // request over descriptor `fd` (--privileged-fd) and writes its failure to m_err.
  pid_t start_as_nobody(int fd, const fs::path& tmp) {
    return spawn_process(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
         (m_bundle / kHelperName).string(), m_bundle.string(), m_inputs.package.string(),
         m_inputs.signature.string(), m_inputs.pubkey.string(), "--privileged-fd", "3"},
        {"TMPDIR=" + tmp.string(), "HOME=/nonexistent"}, m_err, fd);
  }
  pid_t start_as_nobody(int fd) { return start_as_nobody(fd, m_tmp); }

  TempDir m_root;
  fs::path m_apps = m_root / "Applications";
  fs::path m_bundle = m_apps / "Quenlo.app";
  fs::path m_tmp = m_root / "tmp";
  fs::path m_err = m_root / "helper.err";
  std::vector<Node> m_old_nodes;
  std::string m_old, m_new;
  HelperInputs m_inputs;
};
#endif

}  // namespace quenlo::update::install_testing
