// The administrator's side of an installation into a folder the user may not write. The
// user side asks pkexec to start the installed program itself as root, with the flag
// kRootInstallFlag and two fixed arguments, the announced version and the signature, and
// the package as its standard input. Root acts only on what root owns, and trusts nothing
// a user can write or name:
// - The bundle is the folder of root's own executable, as the system reports it (found and
//   walked by platform/own_bundle.h; /proc/self/exe on Linux). It must belong to
//   root, hold a valid marker saying "self", and sit in a chain of folders up to "/" that
//   belong to root and that no one else can write (a folder others may write counts only
//   with the sticky bit, which keeps them from renaming or removing root's entries). The
//   executable found there must be the file that runs. Anything else is refused before a
//   file is touched.
// - The package is the descriptor it was given, which must be a regular file; it is read
//   once into memory and only those bytes are verified (against the key compiled into the
//   program) and unpacked. The signature's trusted comment must name a version, equal to
//   the announced one, and that version must be newer than the installed marker's: root
//   never installs the same or an older release.
// - From the moment it makes its staging folder beside the bundle it works through
//   descriptors: the folder is made with mkdirat in the checked parent and opened with
//   O_NOFOLLOW, unpacked beneath its descriptor with no link on the way, given to root and
//   its mode set through descriptors, written to disk, and exchanged with the bundle by a
//   renameat2 relative to the parent's descriptor, after checking that both names still
//   name the folders opened. No path is looked up twice.
// The fall-back moves, the time of the bundle and the removal of the old tree are done by
// root too, by names in the checked parent; the moves only where no one else may write
// that parent (a sticky, world-writable one is refused before anything is unpacked). The
// unpacked tree is given to root and holds no mode that lets anyone else write it.
//
// Threads: the calling thread; it runs in a process of its own, as root.
// Ownership: nothing is kept after a call returns; the package descriptor stays the
// caller's.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/own_bundle.h"
#include "support/semver.h"
#include "update/bundle.h"
#include "update/install.h"

namespace quenlo::update {

// The first argument that makes the program an administrator's installer instead of the
// application: FLAG VERSION SIGNATURE, the package on standard input.
inline constexpr char kRootInstallFlag[] = "--quenlo-install-update";

// The one text for every way the package descriptor can fail: it says nothing about what
// the descriptor is or what a path might hold.
inline constexpr char kPackageUnreadable[] = "the package could not be read";

struct RootInstallRequest {
  semver::Version version;  // the version the update endpoint announced
  std::string signature;    // Base64 of the minisign signature text
  int package_fd = STDIN_FILENO;
};

// What tests change.
struct RootInstallSeams {
  // Without the exchange the fall-back moves run, as on a file system that lacks it.
  bool use_exchange = true;
  // Runs between the steps, with the staging folder's name in the bundle's parent: tests
  // let an attacker act at each of these moments.
  std::function<void(InstallStep step, const std::string& staging_name)> between_steps;
  // False only in tests that hand the bundle's parent folder to an attacker, to show that
  // the descriptors alone keep root's work inside its own tree. The program never clears it.
  bool check_parent_chain = true;
  // The most the package may unpack to; tests set a small cap.
  uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
};

// What root decides, over what the system reported (the finding and the holding are the
// platform's, platform/own_bundle.h):
// Whether an entry is root's alone: a folder owned by root that no one else may write, or,
// where `sticky_allowed`, one others may write but with the sticky bit, which keeps them
// from renaming or removing the entry of root's that comes next.
[[nodiscard]] bool only_root_writes(const platform::EntryStatus& status, bool sticky_allowed);
// Why a folder on the way from "/" to the bundle is refused, or nothing. The bundle itself
// must be root's alone, sticky or not (it is replaced as a whole); the folders above it
// are checked only while `check_parent_chain`.
[[nodiscard]] std::optional<std::string> chain_refusal(platform::ChainPlace place,
                                                       const std::string& path,
                                                       const platform::EntryStatus& status,
                                                       bool check_parent_chain);
// Whether the program's own file is root's alone: owned by root, written by no one else.
[[nodiscard]] bool program_root_alone(const platform::EntryStatus& status);
// Whether a package of `size` bytes may be read at all: not empty, within the cap.
[[nodiscard]] bool package_size_fits(int64_t size);
// Why the bundle at `bundle_path` with `marker` may not take the `announced` version, or
// nothing: it must be marked "self", and the version must be newer than the installed one.
[[nodiscard]] std::optional<std::string> update_refusal(const BundleMarker& marker,
                                                        const std::string& bundle_path,
                                                        const semver::Version& announced);

// Installs the package as described above. The failure is a line of text. When the old
// bundle could be put neither back nor in place, it is left beside the bundle as
// "<name> (previous version)[.<ext>]" and the failure says so.
[[nodiscard]] tl::expected<void, std::string> install_as_administrator(
    const RootInstallRequest& request, std::string_view pubkey, const RootInstallSeams& seams = {});

// Entry point for the flag: `argv` holds the `argc` arguments after the flag. Returns the
// exit status (0 installed, 1 refused or failed, 2 bad arguments) and writes a failure on
// standard error. Sets the umask to 022 first (pkexec passes on the user's) and makes sure
// the three standard descriptors are open, so no file root opens takes their place.
int root_install_main(int argc, char** argv, std::string_view pubkey,
                      const RootInstallSeams& seams = {});

// The arguments the installed program is started with as root: the flag, the version and
// the signature, in the order root_install_main reads them.
std::vector<std::string> root_install_arguments(const semver::Version& version,
                                                const std::string& signature);

// The polkit action that names the update in the administrator's prompt ("Authentication
// is required to update Quenlo") for the program at `program`, and only when pkexec
// starts it with kRootInstallFlag. Installed as
// /usr/share/polkit-1/actions/<kPolkitActionId>.policy. The path is the file's XML text,
// its markup characters escaped; a path XML cannot hold (bytes that are not UTF-8, a
// control character such as a line break) is refused with a message that says so.
inline constexpr char kPolkitActionId[] = "com.quenlo.desktop.update";
[[nodiscard]] tl::expected<std::string, std::string> polkit_action_text(
    const std::filesystem::path& program);

// The flag that prints polkit_action_text for the running program and exits (with status
// 1 and the message on standard error when the path is refused): the one step an
// administrator runs for a copy unpacked into /opt.
inline constexpr char kPolkitActionFlag[] = "--quenlo-polkit-action";

}  // namespace quenlo::update
