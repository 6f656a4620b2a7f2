#include "update/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/user_folders.h"
#include "support/random.h"
#include "update/bundle.h"
#include "update/rollback.h"
#include "update/root_install.h"
#include "update/verify.h"

extern char** environ;

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupPrefix = "quenlo-backup-";
constexpr std::string_view kStagingPrefix = "quenlo-staging-";
constexpr std::string_view kBackupName = "current_app";
constexpr std::string_view kNotSameMount =
    "temp directory is not on the same mount point as the app";
constexpr std::string_view kPrivilegedFailed = "Failed to move the new app into place";

std::error_code errno_code(int value = errno) { return {value, std::generic_category()}; }

bool is_permission_error(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

tl::unexpected<UpdateFailure> install_failure(std::string message) {
  return tl::unexpected(UpdateFailure{FailureKind::kInstall, std::move(message)});
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// rename(2) that never replaces an existing entry (an empty folder would be replaced
// silently by a plain rename).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  const std::error_code error = platform::rename_no_replace(from, to);
  if (!error) return {};
  // A file system without the flag: the caller has looked for the name just before.
  if (error == std::errc::invalid_argument && std::rename(from.c_str(), to.c_str()) == 0) return {};
  return error;
}

// ---- Work folders --------------------------------------------------------------------

std::string random_letters() {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> random{};
  support::random_bytes(random);
  std::string out;
  for (unsigned char b : random) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

tl::expected<fs::path, std::string> make_work_folder(const fs::path& base,
                                                     std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = base / (std::string(prefix) + random_letters());
    if (mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) {
      return tl::unexpected("cannot make the folder " + path.string() + ": " +
                            std::strerror(errno));
    }
  }
  return tl::unexpected("cannot find a free name for a work folder in " + base.string());
}

// Deletes the work folders when the installation ends, however it ends; the backup
// folder stays when it is where the old bundle was preserved.
class WorkFolders {
 public:
  WorkFolders() = default;
  WorkFolders(const WorkFolders&) = delete;
  WorkFolders& operator=(const WorkFolders&) = delete;
  ~WorkFolders() {
    std::error_code ec;
    if (!m_staging.empty()) fs::remove_all(m_staging, ec);
    if (!m_backup.empty() && !m_keep_backup) fs::remove_all(m_backup, ec);
  }
  fs::path m_backup;
  fs::path m_staging;
  bool m_keep_backup = false;
};

std::optional<fs::path> user_temp_folder() {
  return platform::user_folder(platform::UserFolder::Temp);
}

// The first candidate on the bundle's file system, as a real path: libarchive refuses to
// work through symbolic links, and a temporary folder reached through one (/tmp linked
// elsewhere) must not make every installation fail.
std::optional<fs::path> choose_staging_base(const fs::path& bundle, dev_t bundle_device) {
  std::vector<fs::path> candidates;
  if (auto temp = user_temp_folder()) candidates.push_back(*temp);
  if (bundle.has_parent_path()) candidates.push_back(bundle.parent_path());
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (stat(candidate.c_str(), &st) != 0 || st.st_dev != bundle_device) continue;
    // A folder this user may not write cannot hold the work folders (a bundle in a
    // folder of root's: the administrator's side stages there on its own).
    if (access(candidate.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM))
      continue;
    std::unique_ptr<char, decltype(&std::free)> real(realpath(candidate.c_str(), nullptr),
                                                     &std::free);
    if (real) return fs::path(real.get());
  }
  return std::nullopt;
}

// Refreshes the bundle's modification time with the "touch" command; the outcome does
// not matter.
void touch(const fs::path& bundle) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program = "touch";
  std::string path = bundle.string();
  std::array<char*, 3> argv = {program.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "touch", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The same home as every other per-user folder of the program.
std::optional<fs::path> home_folder() { return platform::user_folder(platform::UserFolder::Home); }

// The bundle path as an absolute path without a trailing separator, so that its parent
// is the folder that holds it.
fs::path normalized_bundle(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

#if !defined(__APPLE__)
// A file of the user's that holds a copy of the package for the administrator's side,
// removed when the installation ends.
class PackageFile {
 public:
  PackageFile() = default;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile() {
    if (!m_path.empty()) unlink(m_path.c_str());
  }
  tl::expected<void, std::string> write(std::span<const uint8_t> bytes) {
    std::vector<fs::path> folders;
    if (auto temp = user_temp_folder()) folders.push_back(*temp);
    folders.emplace_back("/tmp");
    std::string last_error = "no temporary folder";
    for (const auto& folder : folders) {
      const fs::path path = folder / ("quenlo-package-" + random_letters());
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        last_error = "cannot make " + path.string() + ": " + std::strerror(errno);
        continue;
      }
      m_path = path;
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          last_error = "cannot write " + path.string() + ": " + std::strerror(errno);
          break;
        }
        done += static_cast<size_t>(n);
      }
      close(fd);
      if (done == bytes.size()) return {};
      unlink(m_path.c_str());
      m_path.clear();
    }
    return tl::unexpected(last_error);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// The privileged path on Linux: the package goes to a file of the user's, and the
// installed program, run as root by the privileged runner, takes it from there (see
// update/root_install.h): it trusts nothing of the file but the bytes its own key verifies.
tl::expected<void, UpdateFailure> install_as_root(
    const AvailableUpdate& update, std::span<const uint8_t> bytes, const fs::path& bundle,
    const InstallOptions& options, const std::function<void(const std::string&)>& diagnostic) {
  diagnostic("app installation needs admin privileges");
  PackageFile package;
  tl::expected<void, std::string> outcome;
  if (!options.run_privileged || options.privileged_executable.empty()) {
    outcome = tl::unexpected(std::string("nothing can run the install script as administrator"));
  } else if (auto written = package.write(bytes); !written) {
    outcome = tl::unexpected(written.error());
  } else {
    RootInstallRequest request;
    request.bundle = bundle;
    request.package = package.path();
    request.signature = update.signature;
    request.version = update.version;
    request.require_signed_version = update.require_signed_version;
    outcome =
        options.run_privileged(options.privileged_executable, root_install_arguments(request));
  }
  if (outcome) return {};
  diagnostic("failed to move the new app into place: " + outcome.error());
  // Root leaves the old bundle beside the bundle path when it could put it neither back
  // nor in place.
  if (!exists_no_follow(bundle) && bundle.has_parent_path()) {
    const fs::path beside = bundle.parent_path() / previous_version_name(bundle);
    if (exists_no_follow(beside)) {
      return install_failure(
          "failed to install the update and to restore the previous app, which was left at " +
          beside.string());
    }
  }
  return install_failure(std::string(kPrivilegedFailed));
}
#endif

}  // namespace

std::string random_suffix() { return random_letters(); }

tl::expected<void, std::string> flush_tree(const fs::path& folder) {
  // Only what the tree holds: a flush of the whole file system (syncfs) would also wait
  // for every other program's unwritten data, which on a busy machine is most of the
  // time it takes.
  std::vector<fs::path> paths{folder};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_symlink()) paths.push_back(it->path());
  if (ec) return tl::unexpected("cannot read " + folder.string() + ": " + ec.message());
  // Deepest first, the folder itself last.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    const int f = open(it->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0 || fsync(f) != 0) {
      const int error = errno;
      if (f >= 0) close(f);
      return tl::unexpected("cannot write " + it->string() + " to disk: " + std::strerror(error));
    }
    close(f);
  }
  return {};
}

void flush_folder(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

std::error_code exchange_bundles(const fs::path& source, const fs::path& target) {
  return platform::exchange_paths(source, target);
}

std::error_code rename_path(const fs::path& source, const fs::path& target) {
  if (std::rename(source.c_str(), target.c_str()) == 0) return {};
  return errno_code();
}

std::error_code move_bundles(const fs::path& bundle, const fs::path& staging,
                             const fs::path& backup_path, const RenameFunction& rename) {
  if (auto ec = rename(bundle, backup_path)) return ec;
  if (auto ec = rename(staging, bundle)) {
    (void)rename(backup_path, bundle);
    return ec;
  }
  return {};
}

std::string previous_version_name(const fs::path& bundle) {
  std::string name = bundle.stem().string() + " (previous version)";
  if (bundle.has_extension()) name += bundle.extension().string();  // the extension keeps its "."
  return name;
}

std::optional<fs::path> preserve_previous_version(const fs::path& bundle,
                                                  const fs::path& backup_folder,
                                                  const fs::path& backup_path,
                                                  const std::optional<fs::path>& home) {
  (void)backup_folder;  // the folder stays, holding the old bundle, when both moves fail
  if (exists_no_follow(bundle)) return std::nullopt;
  if (!exists_no_follow(backup_path)) return std::nullopt;
  const std::string name = previous_version_name(bundle);
  if (bundle.has_parent_path()) {
    fs::path beside = bundle.parent_path() / name;
    if (!exists_no_follow(beside) && !rename_no_replace(backup_path, beside)) return beside;
  }
  if (home) {
    fs::path at_home = *home / name;
    if (!exists_no_follow(at_home) && !rename_no_replace(backup_path, at_home)) return at_home;
  }
  return backup_path;
}

InstallOptions default_install_options(PostToMain post, platform::PrivilegedRunner& runner,
                                       fs::path executable) {
  InstallOptions options;
  options.privileged_executable = std::move(executable);
  options.run_privileged = [post = std::move(post), &runner](
                               const fs::path& program, const std::vector<std::string>& arguments) {
    return run_privileged_on_main(post, runner, program, arguments);
  };
  options.home = home_folder();
  options.keep_previous = true;
  return options;
}

namespace {

// The installation's own check of the package, made on a thread of its own while the
// package is unpacked into the staging folder: the two take about as long as each other.
// Nothing reaches the bundle path before the check has passed (the exchange waits for
// it), and a package that fails it leaves nothing behind (the work folders go) and fails
// with the check's failure, whatever else went wrong meanwhile.
class SecondCheck {
 public:
  SecondCheck(const AvailableUpdate& update, std::span<const uint8_t> bytes) {
    try {
      m_thread = std::thread([this, &update, bytes] { m_result = verify_package(update, bytes); });
    } catch (const std::exception&) {
      m_result = verify_package(update, bytes);  // no thread to be had: check here and now
    }
  }
  ~SecondCheck() { (void)result(); }
  SecondCheck(const SecondCheck&) = delete;
  SecondCheck& operator=(const SecondCheck&) = delete;

  // The outcome, once the check has finished.
  const tl::expected<void, UpdateFailure>& result() {
    if (m_thread.joinable()) m_thread.join();
    return m_result;
  }

 private:
  tl::expected<void, UpdateFailure> m_result;
  std::thread m_thread;
};

tl::expected<void, UpdateFailure> install_checked(const AvailableUpdate& update,
                                                  std::span<const uint8_t> bytes,
                                                  const InstallOptions& options,
                                                  SecondCheck& check);

}  // namespace

tl::expected<void, UpdateFailure> install_package(const AvailableUpdate& update,
                                                  std::span<const uint8_t> bytes,
                                                  const InstallOptions& options) {
  // 1. The bytes are checked again before anything reaches the bundle path.
  SecondCheck check(update, bytes);
  auto installed = install_checked(update, bytes, options, check);
  if (const auto& verified = check.result(); !verified) return tl::unexpected(verified.error());
  return installed;
}

namespace {

tl::expected<void, UpdateFailure> install_checked(const AvailableUpdate& update,
                                                  std::span<const uint8_t> bytes,
                                                  const InstallOptions& options,
                                                  SecondCheck& check) {
  const auto diagnostic = [&](const std::string& line) {
    if (options.diagnostic) options.diagnostic(line);
  };

  // 2. The bundle as it is, a link not followed. An empty path would otherwise name the
  // working directory.
  if (update.bundle_path.empty()) return install_failure("the app's location is not known");
  const fs::path bundle = normalized_bundle(update.bundle_path);
  struct stat bundle_status {};
  if (lstat(bundle.c_str(), &bundle_status) != 0) {
    return install_failure("cannot read the app at " + bundle.string() + ": " +
                           std::strerror(errno));
  }

  // 3. Work folders on the bundle's file system, so the final step is a rename.
  const auto base = choose_staging_base(bundle, bundle_status.st_dev);
#if !defined(__APPLE__)
  // Nowhere to stage on the bundle's file system, and its folder is closed to this user:
  // the administrator's side makes its own staging folder there.
  if (!base && bundle.has_parent_path() && access(bundle.parent_path().c_str(), W_OK) != 0 &&
      (errno == EACCES || errno == EPERM)) {
    if (const auto& verified = check.result(); !verified) return tl::unexpected(verified.error());
    // Root has flushed and touched the bundle.
    return install_as_root(update, bytes, bundle, options, diagnostic);
  }
#endif
  if (!base) return install_failure(std::string(kNotSameMount));

  // 4. The backup folder and the staging folder, side by side on that file system.
  WorkFolders folders;
  auto backup = make_work_folder(*base, kBackupPrefix);
  if (!backup) return install_failure(backup.error());
  folders.m_backup = *backup;
  auto staging = make_work_folder(*base, kStagingPrefix);
  if (!staging) return install_failure(staging.error());
  folders.m_staging = *staging;
  const fs::path backup_path = *backup / kBackupName;

  // 5. The package unpacked into the staging folder; on failure the staging folder and
  // whatever was unpacked go with WorkFolders.
  if (auto unpacked = unpack_package(bytes, *staging); !unpacked)
    return install_failure(unpacked.error());

  // 6. The staging folder, now the complete new bundle, gets the bundle's mode.
  if (chmod(staging->c_str(), 0755) != 0) {
    return install_failure("cannot set the mode of " + staging->string() + ": " +
                           std::strerror(errno));
  }

  // The new tree reaches the disk before any name points at it: after a power cut the
  // bundle path then holds the old tree or a complete new one, never empty files.
  if (auto flushed = flush_tree(*staging); !flushed) return install_failure(flushed.error());

  // The package has passed its second check before the bundle path is touched.
  if (const auto& verified = check.result(); !verified) return tl::unexpected(verified.error());

  // 7.-9. The new bundle takes the old one's place: one exchange of the two folders; where
  // the file system cannot exchange, two moves through the backup folder, with the old
  // bundle kept where the user finds it if neither ends in place; where this user may not
  // write there, the administrator's path.
  bool privileged = false;
  // Where the old bundle is once the new one is in place.
  fs::path old_tree = *staging;
  if (auto swap_error = options.exchange(*staging, bundle)) {
    old_tree = backup_path;
    if (is_permission_error(swap_error)) {
      privileged = true;
    } else {
      diagnostic("cannot swap the app bundles (" + swap_error.message() + "), moving them instead");
      if (auto move_error = move_bundles(bundle, *staging, backup_path, options.rename)) {
        if (is_permission_error(move_error)) {
          privileged = true;
        } else {
          if (!exists_no_follow(bundle))
            diagnostic("failed to install the update: " + move_error.message());
          if (auto kept = preserve_previous_version(bundle, *backup, backup_path, options.home)) {
            folders.m_keep_backup = *kept == backup_path;
            return install_failure(
                "failed to install the update and to restore the previous app, which was left at " +
                kept->string());
          }
          return install_failure("cannot move the new app into place: " + move_error.message());
        }
      }
    }
  }
  if (privileged) {
#if defined(__APPLE__)
    diagnostic("app installation needs admin privileges");
    // The runner wraps the shell command in its administrator prompt.
    const std::string script = platform::swap_command(bundle, *staging, backup_path);
    tl::expected<void, std::string> outcome =
        options.run_privileged
            ? options.run_privileged("/bin/sh", {"-c", script})
            : tl::unexpected(std::string("nothing can run the install script as administrator"));
    if (!outcome) {
      diagnostic("failed to move the new app into place: " + outcome.error());
      if (auto kept = preserve_previous_version(bundle, *backup, backup_path, options.home)) {
        folders.m_keep_backup = *kept == backup_path;
        return install_failure(
            "failed to install the update and to restore the previous app, which was left at " +
            kept->string());
      }
      return install_failure(std::string(kPrivilegedFailed));
    }
#else
    // Root unpacks on its own; this process's tree is of no further use.
    std::error_code ec;
    fs::remove_all(*staging, ec);
    return install_as_root(update, bytes, bundle, options, diagnostic);
#endif
  }

  // 10. The exchange (or the moves) made durable, then the time of installation.
  if (bundle.has_parent_path()) flush_folder(bundle.parent_path());
  touch(bundle);
  // The old bundle stays beside the new one until the new one has proved it starts.
  if (options.keep_previous) (void)keep_previous_bundle(old_tree, bundle);
  return {};
}

}  // namespace

}  // namespace quenlo::update
