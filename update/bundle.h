// The bundle on Linux: the one folder an update replaces as a whole. It is recognised by
// its marker file, quenlo-bundle.json at its root, which names the application, the
// version, the platform and who updates this copy:
//   {"id": "com.quenlo.desktop", "version": "1.2.0", "platform": "linux-x86_64",
//    "updates": "self"}
// ("updates" is "self" or "package-manager"; other members are ignored). A folder without
// a valid marker is not a bundle, whatever else it holds: the updater never touches it.
//
// This module reads and writes the marker, decides whether the running program updates
// itself (and if not, why, in one line for the About panel), and holds the rules every
// entry of a bundle must follow, which the installer applies to a package and the release
// tool to a bundle folder before it signs one.
//
// Threads: plain functions; any thread. They read the file system and the process
// environment but keep nothing.
// Ownership: results are values owned by the caller.
#pragma once

#include <quenlo/build_config.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/semver.h"
#include "update/types.h"

namespace quenlo::update {

inline constexpr char kBundleMarkerName[] = "quenlo-bundle.json";
inline constexpr const char* kApplicationId = build::kApplicationId;
// A marker is a few dozen bytes; anything larger is not one.
inline constexpr size_t kMaxBundleMarkerSize = 16 * 1024;

enum class UpdatedBy { kSelf, kPackageManager };

struct BundleMarker {
  std::string id = kApplicationId;
  semver::Version version;
  std::string platform;  // os_key() + "-" + arch_key() of the program inside
  UpdatedBy updates = UpdatedBy::kSelf;
};

// The operating-system and processor names of platform keys, from the build target
// ("darwin" on macOS, "linux" on Linux; "x86_64", "aarch64", ...).
std::string_view os_key();
std::string_view arch_key();

// This program's platform key as markers write it: os_key() + "-" + arch_key().
std::string bundle_platform_key();

// Reads a marker's text: a JSON object whose "id", "version" (a semantic version),
// "platform" and "updates" ("self" or "package-manager") members are all present and
// well-formed. The id is not compared here. The error says what is wrong.
[[nodiscard]] tl::expected<BundleMarker, std::string> parse_bundle_marker(std::string_view text);

// The marker's text as the release tool writes it (pretty-printed, ending in a newline).
std::string bundle_marker_text(const BundleMarker& marker);

// Reads <folder>/quenlo-bundle.json. It must be a regular file (not a symbolic link, a
// FIFO or a device) of at most kMaxBundleMarkerSize bytes, hold a valid marker, and name
// this application. The error says why the folder is not a Quenlo bundle.
[[nodiscard]] tl::expected<BundleMarker, std::string> read_bundle_marker(
    const std::filesystem::path& folder);

// The same for the folder open as `folder_fd`: the marker is opened relative to that
// descriptor, so the folder read is the one opened, whatever its path names now. The
// error names the marker only by its file name.
[[nodiscard]] tl::expected<BundleMarker, std::string> read_bundle_marker_at(int folder_fd);

// The one-line reasons the About panel shows when the program does not update itself.
inline constexpr char kNotABundleReason[] =
    "Updates are off: this copy was not installed from a Quenlo release";
inline constexpr char kPackageManagerReason[] = "Updates come from your package manager";
inline constexpr char kFlatpakReason[] = "Updates come from Flatpak";
inline constexpr char kSnapReason[] = "Updates come from Snap";
inline constexpr char kReadOnlyReason[] =
    "Updates are off: Quenlo is installed on a read-only file system";

// Whether the running program replaces its own bundle when a newer release appears.
struct UpdatesStatus {
  // The bundle an update replaces; nothing when updates are off.
  std::optional<std::filesystem::path> bundle;
  // When updates are off: one of the reasons above. Empty when they are on.
  std::string reason;
  bool on() const { return bundle.has_value(); }
};

// The installed bundle that holds `executable`. On Linux: the executable's folder, when
// it holds a valid marker of this application (read_bundle_marker); otherwise there is no
// bundle (kNoBundle, the reason in the message). On macOS: macos_bundle_path.
[[nodiscard]] tl::expected<std::filesystem::path, UpdateFailure> bundle_path_from_executable(
    const std::filesystem::path& executable);

// The ".app" bundle rule: the executable's folder, or, when that folder's path contains
// "Contents/MacOS", the folder two levels above it. Fails (kBundlePath) with "Failed to
// determine updater package extract path." when a step has no parent.
[[nodiscard]] tl::expected<std::filesystem::path, UpdateFailure> macos_bundle_path(
    const std::filesystem::path& executable);

// Looks up an environment variable; nullptr when it is not set. std::getenv by default.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// Decides, in this order: inside Flatpak (FLATPAK_ID set) or Snap (SNAP set), updates come
// from there; without a valid bundle around `executable` (bundle_path_from_executable),
// updates are off; a marker saying "package-manager" leaves them to the package manager;
// a bundle on a file system mounted read-only cannot be replaced. Otherwise updates are
// on, for that bundle.
UpdatesStatus updates_status(const std::filesystem::path& executable,
                             const EnvironmentLookup& getenv = {});

// The bundle a run of the updater replaces, or why no run happens at all: no endpoints
// (kNoEndpoints, "Updater does not have any endpoints set.") or updates off for
// `executable` (kUpdatesOff, with updates_status's reason).
[[nodiscard]] tl::expected<std::filesystem::path, UpdateFailure> bundle_to_update(
    const UpdateSettings& settings, const std::filesystem::path& executable);

// ---- What a bundle may hold ---------------------------------------------------------
// A bundle holds folders, regular files, symbolic links that stay inside it (relative,
// never climbing above the bundle folder) and hard links between its own files; names are
// relative and never climb with "..". The installer refuses a package that breaks a rule,
// and the release tool refuses to pack such a folder, both through the functions below.

enum class EntryType { kFolder, kFile, kSymlink, kHardlink, kOther };

struct BundleEntry {
  // The entry's name in the package: the bundle folder's name first ("Quenlo/quenlo").
  std::string_view name;
  EntryType type = EntryType::kOther;
  // A symbolic link's target text, or a hard link's name in the package.
  std::string_view link;
};

// Checks one entry. Returns its name below the bundle folder ("" for the bundle folder
// itself) and, for a hard link, the target's name below the bundle folder in
// `hardlink_target`. An error names what the entry is, with its name ("a symbolic link
// that leads out of the bundle: share/x"); the caller says where it was found.
[[nodiscard]] tl::expected<std::string, std::string> check_bundle_entry(
    const BundleEntry& entry, std::string* hardlink_target = nullptr);

// While a tree is unpacked below `folder_fd`: true when some folder on the way to `name`
// (a name below the bundle folder) is a symbolic link. The last component is not looked
// at. A hard link is made only to a file reached without passing through a link.
bool passes_through_link(int folder_fd, std::string_view name);

// After the whole tree is on disk below the folder open as `folder_fd` (walked through
// descriptors, update/tree.h): every symbolic link is resolved by the kernel under the
// rule that resolution may not leave the folder.
// This catches chains no single link shows, such as "a/up -> .." followed by
// "b -> a/up/..". Only an answer that proves a link stays inside passes: a link the
// kernel cannot follow (no permission on a folder on the way, a loop) might lead anywhere
// once the bundle is installed. A dangling link, or a kernel without openat2, is walked
// step by step instead, and passes only when its text cannot climb out either.
[[nodiscard]] tl::expected<void, std::string> links_stay_inside(int folder_fd);

}  // namespace quenlo::update
