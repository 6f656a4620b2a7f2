// The administrator's side of an installation into a folder the user may not write. The
// installed program, which belongs to root there, is started by pkexec with the flag
// kRootInstallFlag. It takes nothing on trust from a place the user can write: it reads
// the package file the user side left once into memory, verifies those bytes itself
// against the public key compiled into it, unpacks them into a folder it makes itself,
// owned by root, in the bundle's parent, flushes the tree, and exchanges that folder with
// the bundle. The fall-back moves, the touch of the bundle and the removal of the old tree
// are done by root too, on names in the bundle's parent only.
//
// Threads: the calling thread; it runs in a process of its own, as root.
// Ownership: nothing is kept after a call returns.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/semver.h"

namespace quenlo::update {

// The first argument that makes the program an administrator's installer instead of the
// application: FLAG BUNDLE PACKAGE SIGNATURE VERSION [--require-signed-version].
inline constexpr char kRootInstallFlag[] = "--quenlo-install-update";

struct RootInstallRequest {
  std::filesystem::path bundle;   // the installed bundle, replaced as a whole
  std::filesystem::path package;  // the package file; read once, the copy in memory is used
  std::string signature;          // Base64 of the minisign signature text
  semver::Version version;        // the announced version
  bool require_signed_version = false;
};

// What tests change: without the exchange the fall-back moves run, as on a file system
// that lacks it.
struct RootInstallSeams {
  bool use_exchange = true;
};

// Installs the package as described above. The failure is a line of text. When the old
// bundle could be put neither back nor in place, it is left beside the bundle as
// "<name> (previous version)[.<ext>]" and the failure says so.
[[nodiscard]] tl::expected<void, std::string> install_as_administrator(
    const RootInstallRequest& request, std::string_view pubkey, const RootInstallSeams& seams = {});

// Entry point for the flag: `args` are the arguments after the flag. Returns the exit
// status (0 installed, 1 failed, 2 bad arguments) and writes a failure on standard error.
int root_install_main(int argc, char** argv, std::string_view pubkey,
                      const RootInstallSeams& seams = {});

// The arguments the trusted program is started with as the administrator: the flag and
// the request, in the order root_install_main reads them.
std::vector<std::string> root_install_arguments(const RootInstallRequest& request);

}  // namespace quenlo::update
