// Installing a verified package: the new bundle is unpacked next to the installed one,
// on the same file system, and the two are exchanged in one atomic rename, so the
// bundle path holds at every moment either the complete old bundle or the complete new
// one. Where the user may not write the bundle's folder, the installed program, run with
// administrator rights, verifies, unpacks and exchanges on its own (update/root_install.h).
// Where the file system cannot exchange, two moves replace the bundle, and only in a folder
// no one else may write (others could take the bundle's name between them): in a shared
// folder the installation is refused before anything is unpacked. If the moves fail
// half-way and the old bundle cannot be put back, it is kept where the user can find it
// (" (previous version)"), whatever took the bundle's name meanwhile.
//
// The user's own installation works through descriptors as root's does: the bundle's
// folder and the staging base are opened once, the work folders are made in them with
// mode 0700 and used through their descriptors from then on, and the exchange names them
// relative to those descriptors. Another local user who can write a shared folder the
// bundle or the work folders sit in can swap names there, but nothing this process writes,
// changes or removes lands outside its own work folders and the bundle.
//
// Threads: install_package runs on the update thread and blocks it, for as long as the
// administrator prompt stays open on the privileged path. The other functions run on the
// calling thread.
// Ownership: nothing is kept after a call returns. The package bytes are only read.
#pragma once

#include <quenlo/build_config.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "platform/privileged.h"
#include "update/privileged.h"
#include "update/tree.h"
#include "update/types.h"

namespace quenlo::update {

// The most an update package may unpack to (QUENLO_UPDATE_MAX_UNPACKED_MIB), each file
// counted by the size its header declares, a sparse one too.
inline constexpr uint64_t kMaxUnpackedBytes = build::kMaxUnpackedBytes;

// A name in a folder open as a descriptor (platform::kWorkingDirectory for a path).
struct EntryAt {
  int folder = platform::kWorkingDirectory;
  std::filesystem::path name;
};

// Exchanges the names `source` and `target` (both must exist) in one atomic step:
// renameat2 with RENAME_EXCHANGE on Linux, renamex_np with RENAME_SWAP on macOS.
std::error_code exchange_bundles(const std::filesystem::path& source,
                                 const std::filesystem::path& target);
std::error_code exchange_entries(const EntryAt& source, const EntryAt& target);

using ExchangeFunction =
    std::function<std::error_code(const EntryAt& source, const EntryAt& target)>;

// renameat(2): `target` is replaced if it exists.
std::error_code rename_entry(const EntryAt& source, const EntryAt& target);

using RenameFunction = ExchangeFunction;

// The moments between the steps of an installation, in order. Tests let an attacker act
// at each of them (InstallOptions::between_steps, RootInstallSeams::between_steps).
enum class InstallStep {
  kStagingMade,  // the work folders exist and are open
  kUnpacking,    // the first entry has been unpacked
  kOwning,       // the tree is unpacked; root gives it to root next (root's side only)
  kSettingMode,  // the staging folder's mode is set next
  kFlushing,     // the tree is written to disk next
  kExchanging,   // the staging folder and the bundle are exchanged next
  kMoving,       // fall-back moves only: the old bundle is in the backup folder, the bundle
                 // path empty, and the new bundle is moved there next
};

// Runs a program as the administrator (platform/privileged.h) and waits for it.
using PrivilegedInstall =
    std::function<tl::expected<void, std::string>(const platform::PrivilegedCommand& command)>;

struct InstallOptions {
  // Tests put an exchange here that fails like a file system without the call.
  ExchangeFunction exchange = exchange_entries;
  // The renames of the fall-back move; tests put one here that fails the restore.
  RenameFunction rename = rename_entry;
  // The most the package may unpack to; tests set a small cap.
  uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
  // Empty: the privileged path fails as a refused prompt would.
  PrivilegedInstall run_privileged;
  // Linux: the program the privileged runner starts as root to install (with
  // kRootInstallFlag, update/root_install.h): the installed program itself, whose key is
  // the one it trusts. Empty: the privileged path fails as a refused prompt would.
  std::filesystem::path privileged_executable;
  // The user's home folder, the second place a preserved old bundle may go.
  std::optional<std::filesystem::path> home;
  // Keep the old bundle beside the new one ("<parent>/.<name>.previous", update/rollback.h)
  // instead of deleting it, so that a new version that cannot start is rolled back. Not on
  // the privileged path, which keeps nothing.
  bool keep_previous = false;
  // Tests: runs between the steps with the staging folder's path.
  std::function<void(InstallStep step, const std::filesystem::path& staging)> between_steps;
  // Receives the diagnostic lines; the program installs no sink.
  std::function<void(std::string_view)> diagnostic;
};

// The program's options: the privileged path runs through `runner`, which starts
// `executable` (the running program) as root, on the calling thread, or on the main thread
// (`post`, that is AppHandle::run_on_main) for a runner that needs it
// (update/privileged.h); the home folder comes from HOME or the user database. `runner`
// must outlive every install made with these options.
InstallOptions default_install_options(PostToMain post, platform::PrivilegedRunner& runner,
                                       std::filesystem::path executable);

// Verifies the whole of `bytes` again before a byte is unpacked, unpacks them next to the bundle at
// `update.bundle_path` and puts the new bundle in its place. Failures are FailureKind::kInstall (or
// the verification's own failure) with these texts among others:
//   "temp directory is not on the same mount point as the app"
//   "Failed to move the new app into place" (the privileged script failed or was cancelled)
//   "failed to install the update and to restore the previous app, which was left at <path>"
[[nodiscard]] tl::expected<void, UpdateFailure> install_package(const AvailableUpdate& update,
                                                                std::span<const uint8_t> bytes,
                                                                const InstallOptions& options);

// The pieces install_package is made of, exposed for their tests.

// Unpacks a gzip-compressed tar archive into the existing folder open as `staging_fd` in
// one streaming pass from memory. The first component of every entry's path is dropped.
// Before a byte is written, a pass over the headers alone sums the files' declared sizes:
// a package that declares more than `max_unpacked_bytes` in all, or more than the free
// space of the folder's file system (fstatvfs, with a block and an inode per entry), is
// refused; while writing, the sum is held to the cap again and no file gets more data
// than its header declared. Permission bits are applied without set-user-ID, set-group-ID
// and sticky bits and without write bits for group and others (0755 at most, so a tree
// no one else may change whatever the archive says); modification times are restored;
// owners and extended attributes are not. Every name is
// resolved below the descriptor with no symbolic link on the way (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where the system lacks it nothing is unpacked), so
// the folder's path, and whatever another user does to it, plays no part. Refused, and
// reported as a failure: entries whose path is absolute or holds "..", symbolic links
// that lead out of the folder (absolute, or climbing above it, also through other links),
// entries placed through a symbolic link, hard links to anything but a file unpacked
// before, device files, FIFOs and sockets. `after_entry`, if set, runs after each entry
// is written. On failure the folder may hold part of the tree; the caller deletes it.
[[nodiscard]] tl::expected<void, std::string> unpack_package(
    std::span<const uint8_t> bytes, int staging_fd, const std::function<void()>& after_entry = {},
    uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

// The same into the folder `staging`, opened once (not through a symbolic link).
[[nodiscard]] tl::expected<void, std::string> unpack_package(
    std::span<const uint8_t> bytes, const std::filesystem::path& staging,
    uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

// Renames the bundle to `backup`, then the staging folder to the bundle; if the second
// rename fails, renames the backup back (ignoring the outcome) and returns the second
// failure.
[[nodiscard]] std::error_code move_bundles(const EntryAt& bundle, const EntryAt& staging,
                                           const EntryAt& backup,
                                           const RenameFunction& rename = rename_entry);

// After a failed installation that left the bundle path empty: moves the old bundle from
// `backup_path` to "<name> (previous version)[.<ext>]" beside the bundle, else in `home`;
// if neither works, the backup folder itself is where it stays. Nothing when the bundle
// path is in place or there is no backup.
std::optional<std::filesystem::path> preserve_previous_version(
    const std::filesystem::path& bundle, const std::filesystem::path& backup_folder,
    const std::filesystem::path& backup_path, const std::optional<std::filesystem::path>& home);

// "<name> (previous version)[.<ext>]" for the bundle path `bundle`.
std::string previous_version_name(const std::filesystem::path& bundle);

// Makes a finished rename in `folder` durable. The rename has happened either way; a
// failure here only means it may not survive a power cut, so it is not reported.
void flush_folder(const std::filesystem::path& folder);

}  // namespace quenlo::update
