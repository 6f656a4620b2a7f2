#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/user_folders.h"
#include "update/bundle.h"
#include "update/rollback.h"
#include "update/root_install.h"
#include "update/verify.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::string_view kBackupPrefix = "quenlo-backup-";
constexpr std::string_view kStagingPrefix = "quenlo-staging-";
constexpr char kBackupName[] = "current_app";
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

// The one refusal where two renames would leave a moment for someone else to take the
// bundle's name.
std::string shared_folder_refusal(const fs::path& folder) {
  return "cannot install the update: this file system cannot swap the app in one step, and " +
         folder.string() +
         " may be written by other users, who could take the app's name between two moves";
}

// Whether this user may write the folder open as `folder_fd` and someone else may too
// (update/tree.h). Where this user may not write it, the administrator's side decides.
bool shared_with_others(int folder_fd) {
  struct stat st {};
  if (fstat(folder_fd, &st) != 0) return true;
  return others_may_write(st) && faccessat(folder_fd, ".", W_OK, AT_EACCESS) == 0;
}

// Whether the file system cannot exchange two names: tried on two empty folders of this
// run in the folder open as `folder_fd`, which are exchanged back at once. A permission
// error says nothing about the file system.
bool cannot_exchange(const ExchangeFunction& exchange, int folder_fd, const std::string& a,
                     const std::string& b) {
  const std::error_code error = exchange({folder_fd, a}, {folder_fd, b});
  if (!error) {
    (void)exchange({folder_fd, a}, {folder_fd, b});
    return false;
  }
  return !is_permission_error(error);
}

// Moves the old bundle, left in `backup` after failed moves, to where the user finds it:
// "<name> (previous version)" beside the bundle, else in `home`, else it stays in the
// backup folder. Whatever now holds the bundle path (someone else may have taken it) plays
// no part.
fs::path keep_old_bundle(const fs::path& bundle, const fs::path& backup,
                         const std::optional<fs::path>& home);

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

// The folder the work folders are made in, open, with its path for messages and for the
// old bundle's way out.
struct StagingBase {
  UniqueFd fd;
  fs::path path;
};

// A work folder of this run: made, used and removed through descriptors. When its name
// no longer names it (another user moved it away), its contents still go, emptied through
// its descriptor, unless it has become the installed bundle.
struct WorkFolder {
  int base = -1;
  MadeFolder made;
  bool keep = false;
  bool installed = false;
  ~WorkFolder() {
    if (base < 0 || made.name.empty() || keep) return;
    if (!remove_tree_at(base, made.name, made.id) && !installed) (void)empty_folder(made.fd.get());
  }
};

std::optional<fs::path> user_temp_folder() {
  return platform::user_folder(platform::UserFolder::Temp);
}

// The first candidate on the bundle's file system that this user may write: the user's
// temporary folder, then the bundle's own folder (already open as `bundle_folder`).
std::optional<StagingBase> choose_staging_base(const fs::path& bundle, int bundle_folder,
                                               dev_t bundle_device) {
  std::vector<fs::path> candidates;
  if (auto temp = user_temp_folder()) candidates.push_back(*temp);
  candidates.push_back(bundle.parent_path());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const bool is_bundle_folder = i + 1 == candidates.size();
    StagingBase base{UniqueFd(is_bundle_folder ? dup(bundle_folder)
                                               : open(candidates[i].c_str(),
                                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                     candidates[i]};
    struct stat st {};
    if (!base.fd.valid() || fstat(base.fd.get(), &st) != 0 || st.st_dev != bundle_device) continue;
    // A folder this user may not write cannot hold the work folders (a bundle in a
    // folder of root's: the administrator's side stages there on its own).
    if (faccessat(base.fd.get(), ".", W_OK | X_OK, 0) != 0 && (errno == EACCES || errno == EPERM))
      continue;
    return base;
  }
  return std::nullopt;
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
// The privileged path on Linux: pkexec starts the installed program itself as root with
// the version and the signature as its arguments, and the package as its standard input:
// a sealed file in memory, which no one can change and which has no name anyone could
// swap. Root trusts nothing of it but the bytes its own key verifies (see
// update/root_install.h).
tl::expected<void, UpdateFailure> install_as_root(
    const AvailableUpdate& update, std::span<const uint8_t> bytes, const fs::path& bundle,
    const InstallOptions& options, const std::function<void(const std::string&)>& diagnostic) {
  diagnostic("app installation needs admin privileges");
  tl::expected<void, std::string> outcome;
  if (!options.run_privileged || options.privileged_executable.empty()) {
    outcome = tl::unexpected(std::string("nothing can run the install script as administrator"));
  } else if (auto package = platform::sealed_memory_file(bytes); !package) {
    outcome = tl::unexpected("cannot hand the package over: " + package.error().message());
  } else {
    const UniqueFd input(*package);
    outcome = options.run_privileged({options.privileged_executable,
                                      root_install_arguments(update.version, update.signature),
                                      input.get()});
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

void flush_folder(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

std::error_code exchange_bundles(const fs::path& source, const fs::path& target) {
  return platform::exchange_paths(source, target);
}

std::error_code exchange_entries(const EntryAt& source, const EntryAt& target) {
  return platform::exchange_at(source.folder, source.name, target.folder, target.name);
}

std::error_code rename_entry(const EntryAt& source, const EntryAt& target) {
  if (renameat(source.folder, source.name.c_str(), target.folder, target.name.c_str()) == 0)
    return {};
  return errno_code();
}

std::error_code move_bundles(const EntryAt& bundle, const EntryAt& staging, const EntryAt& backup,
                             const RenameFunction& rename) {
  if (auto ec = rename(bundle, backup)) return ec;
  if (auto ec = rename(staging, bundle)) {
    (void)rename(backup, bundle);
    return ec;
  }
  return {};
}

std::string previous_version_name(const fs::path& bundle) {
  std::string name = bundle.stem().string() + " (previous version)";
  if (bundle.has_extension()) name += bundle.extension().string();  // the extension keeps its "."
  return name;
}

namespace {

fs::path keep_old_bundle(const fs::path& bundle, const fs::path& backup_path,
                         const std::optional<fs::path>& home) {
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

}  // namespace

std::optional<fs::path> preserve_previous_version(const fs::path& bundle,
                                                  const fs::path& backup_folder,
                                                  const fs::path& backup_path,
                                                  const std::optional<fs::path>& home) {
  (void)backup_folder;  // the folder stays, holding the old bundle, when both moves fail
  if (exists_no_follow(bundle)) return std::nullopt;
  if (!exists_no_follow(backup_path)) return std::nullopt;
  return keep_old_bundle(bundle, backup_path, home);
}

InstallOptions default_install_options(PostToMain post, platform::PrivilegedRunner& runner,
                                       fs::path executable) {
  InstallOptions options;
  options.privileged_executable = std::move(executable);
  options.run_privileged = [post = std::move(post),
                            &runner](const platform::PrivilegedCommand& command) {
    return run_privileged(post, runner, command);
  };
  options.home = home_folder();
  options.keep_previous = true;
  return options;
}

namespace {

tl::expected<void, UpdateFailure> install_checked(const AvailableUpdate& update,
                                                  std::span<const uint8_t> bytes,
                                                  const InstallOptions& options);

}  // namespace

tl::expected<void, UpdateFailure> install_package(const AvailableUpdate& update,
                                                  std::span<const uint8_t> bytes,
                                                  const InstallOptions& options) {
  // 1. The whole package is checked before a byte of it is unpacked, in the very bytes the
  // unpacking then reads: a package that fails leaves the disk untouched, however much it
  // would have expanded to.
  if (auto verified = verify_package(update, bytes); !verified)
    return tl::unexpected(verified.error());
  return install_checked(update, bytes, options);
}

namespace {

tl::expected<void, UpdateFailure> install_checked(const AvailableUpdate& update,
                                                  std::span<const uint8_t> bytes,
                                                  const InstallOptions& options) {
  const auto diagnostic = [&](const std::string& line) {
    if (options.diagnostic) options.diagnostic(line);
  };

  // 2. The bundle as it is, a link not followed, in its folder opened once. An empty path
  // would otherwise name the working directory.
  if (update.bundle_path.empty()) return install_failure("the app's location is not known");
  const fs::path bundle = normalized_bundle(update.bundle_path);
  const std::string bundle_name = bundle.filename().string();
  if (!bundle.has_parent_path() || bundle_name.empty() || bundle_name == "." || bundle_name == "..")
    return install_failure("the app's location " + bundle.string() + " cannot be replaced");
  const UniqueFd bundle_folder(
      open(bundle.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat bundle_status {};
  if (!bundle_folder.valid() ||
      fstatat(bundle_folder.get(), bundle_name.c_str(), &bundle_status, AT_SYMLINK_NOFOLLOW) != 0) {
    return install_failure("cannot read the app at " + bundle.string() + ": " +
                           std::strerror(errno));
  }

  // 3. Work folders on the bundle's file system, so the final step is a rename.
  auto base = choose_staging_base(bundle, bundle_folder.get(), bundle_status.st_dev);
#if !defined(__APPLE__)
  // Nowhere to stage on the bundle's file system, and its folder is closed to this user:
  // the administrator's side makes its own staging folder there.
  if (!base && faccessat(bundle_folder.get(), ".", W_OK, 0) != 0 &&
      (errno == EACCES || errno == EPERM)) {
    // Root has flushed and touched the bundle.
    return install_as_root(update, bytes, bundle, options, diagnostic);
  }
#endif
  if (!base) return install_failure(std::string(kNotSameMount));

  // 4. The backup folder and the staging folder, side by side on that file system, made
  // and opened by this process and used through their descriptors from then on.
  WorkFolder backup;
  backup.base = base->fd.get();
  if (auto made = make_fresh_folder(base->fd.get(), kBackupPrefix); made) {
    backup.made = std::move(*made);
  } else {
    return install_failure(made.error());
  }
  WorkFolder staging;
  staging.base = base->fd.get();
  if (auto made = make_fresh_folder(base->fd.get(), kStagingPrefix); made) {
    staging.made = std::move(*made);
  } else {
    return install_failure(made.error());
  }
  const fs::path staging_path = base->path / staging.made.name;
  const fs::path backup_path = base->path / backup.made.name / kBackupName;
  const auto between = [&](InstallStep step) {
    if (options.between_steps) options.between_steps(step, staging_path);
  };
  between(InstallStep::kStagingMade);

  // A bundle folder others may write: where the file system cannot exchange (tried on
  // the two empty work folders), the two moves would leave the bundle's name free for a
  // moment, so nothing is unpacked and the installed bundle runs on.
  if (shared_with_others(bundle_folder.get())) {
    if (cannot_exchange(options.exchange, base->fd.get(), staging.made.name, backup.made.name))
      return install_failure(shared_folder_refusal(bundle.parent_path()));
    if (!names_file(base->fd.get(), staging.made.name, staging.made.id) ||
        !names_file(base->fd.get(), backup.made.name, backup.made.id))
      return install_failure("the app or the new tree was moved during the installation");
  }

  // 5. The package unpacked beneath the staging folder's descriptor; on failure the staging
  // folder and whatever was unpacked go with it.
  bool first_entry = true;
  auto unpacked = unpack_package(
      bytes, staging.made.fd.get(),
      [&] {
        if (std::exchange(first_entry, false)) between(InstallStep::kUnpacking);
      },
      options.max_unpacked_bytes);
  if (!unpacked) return install_failure(unpacked.error());

  // 6. The staging folder, now the complete new bundle, gets the bundle's mode.
  between(InstallStep::kSettingMode);
  if (fchmod(staging.made.fd.get(), 0755) != 0) {
    return install_failure("cannot set the mode of " + staging_path.string() + ": " +
                           std::strerror(errno));
  }

  // The new tree reaches the disk before any name points at it: after a power cut the
  // bundle path then holds the old tree or a complete new one, never empty files.
  between(InstallStep::kFlushing);
  if (auto flushed = flush_tree(staging.made.fd.get()); !flushed)
    return install_failure(flushed.error());

  // 7.-9. The new bundle takes the old one's place: one exchange of the two folders; where
  // the file system cannot exchange, two moves through the backup folder, with the old
  // bundle kept where the user finds it if neither ends in place; where this user may not
  // write there, the administrator's path.
  // Both names must still name the folders this installation opened: in a folder others
  // may write, someone may have moved either away and put a link in its place.
  between(InstallStep::kExchanging);
  const EntryAt staging_entry{base->fd.get(), staging.made.name};
  const EntryAt bundle_entry{bundle_folder.get(), bundle_name};
  const EntryAt backup_entry{backup.made.fd.get(), kBackupName};
  const FileId new_tree = staging.made.id;
  const FileId old_bundle = file_id(bundle_status);
  if (!names_file(base->fd.get(), staging.made.name, new_tree) ||
      !names_file(bundle_folder.get(), bundle_name, old_bundle))
    return install_failure("the app or the new tree was moved during the installation");
  bool privileged = false;
  // Where the old bundle is once the new one is in place, and where the new one waits.
  fs::path old_tree = staging_path;
  fs::path new_tree_path = staging_path;
  if (auto swap_error = options.exchange(staging_entry, bundle_entry); !swap_error) {
    if (!names_file(bundle_folder.get(), bundle_name, new_tree)) {
      // A name changed between the check and the exchange: put back as they were.
      (void)options.exchange(staging_entry, bundle_entry);
      return install_failure("the app or the new tree was moved during the installation");
    }
    // The staging folder's name now holds the old bundle, which goes with it.
    staging.installed = true;
    staging.made.id = old_bundle;
  } else {
    old_tree = backup_path;
    if (is_permission_error(swap_error)) {
      privileged = true;
    } else if (shared_with_others(bundle_folder.get())) {
      // Between the two moves someone else could take the bundle's name.
      diagnostic("cannot swap the app bundles (" + swap_error.message() + ")");
      return install_failure(shared_folder_refusal(bundle.parent_path()));
    } else {
      diagnostic("cannot swap the app bundles (" + swap_error.message() + "), moving them instead");
      // The new tree first goes into the backup folder, which only this user may enter,
      // so that nothing can take its name on the way to the bundle path.
      constexpr char kNewName[] = "new_app";
      const EntryAt new_entry{backup.made.fd.get(), kNewName};
      if (auto moved = rename_entry(staging_entry, new_entry))
        return install_failure("cannot move the new app into place: " + moved.message());
      if (!names_file(backup.made.fd.get(), kNewName, new_tree))
        return install_failure("the app or the new tree was moved during the installation");
      new_tree_path = backup_path.parent_path() / kNewName;
      int renames = 0;
      const RenameFunction rename = [&](const EntryAt& from, const EntryAt& to) {
        if (renames++ == 1) between(InstallStep::kMoving);
        return options.rename(from, to);
      };
      if (auto move_error = move_bundles(bundle_entry, new_entry, backup_entry, rename)) {
        const bool old_in_place = names_file(bundle_folder.get(), bundle_name, old_bundle);
        const bool old_in_backup = names_file(backup.made.fd.get(), kBackupName, old_bundle);
        if (!old_in_place && old_in_backup) {
          // Neither bundle is in place: the old one goes where the user finds it, and is
          // never deleted with the work folders.
          diagnostic("failed to install the update: " + move_error.message());
          backup.keep = true;
          const fs::path kept = keep_old_bundle(bundle, backup_path, options.home);
          backup.keep = kept == backup_path;
          return install_failure(
              "failed to install the update and to restore the previous app, which was left at " +
              kept.string());
        }
        if (is_permission_error(move_error) && old_in_place) {
          privileged = true;
        } else {
          return install_failure("cannot move the new app into place: " + move_error.message());
        }
      }
    }
  }
  if (privileged) {
#if defined(__APPLE__)
    diagnostic("app installation needs admin privileges");
    // The runner wraps the shell command in its administrator prompt.
    const std::string script = platform::swap_command(bundle, new_tree_path, backup_path);
    tl::expected<void, std::string> outcome =
        options.run_privileged
            ? options.run_privileged({"/bin/sh", {"-c", script}, -1})
            : tl::unexpected(std::string("nothing can run the install script as administrator"));
    if (!outcome) {
      diagnostic("failed to move the new app into place: " + outcome.error());
      if (auto kept = preserve_previous_version(bundle, backup_path.parent_path(), backup_path,
                                                options.home)) {
        backup.keep = *kept == backup_path;
        return install_failure(
            "failed to install the update and to restore the previous app, which was left at " +
            kept->string());
      }
      return install_failure(std::string(kPrivilegedFailed));
    }
#else
    // Root unpacks on its own; this process's tree is of no further use.
    (void)empty_folder(staging.made.fd.get());
    return install_as_root(update, bytes, bundle, options, diagnostic);
#endif
  }

  // 10. The exchange (or the moves) made durable, then the time of installation, set on
  // the name in the folder opened (a link put there is not followed).
  staging.installed = true;
  (void)fsync(bundle_folder.get());
  (void)utimensat(bundle_folder.get(), bundle_name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  // The old bundle stays beside the new one until the new one has proved it starts.
  if (options.keep_previous) (void)keep_previous_bundle(old_tree, bundle);
  return {};
}

}  // namespace

}  // namespace quenlo::update
