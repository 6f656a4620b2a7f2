// `quenlo-release deb`: the Debian package of a bundle, for a system install.
//
// The package holds the bundle under /opt/quenlo with its marker saying
// "package-manager" (so the program never updates itself behind dpkg's back),
// /usr/bin/quenlo as a link to the program, and in /usr/share the desktop entry (with
// Exec=/usr/bin/quenlo), the icons and the metainfo, plus the copyright file and
// changelog Debian asks for, and the md5sums control file dpkg --verify and debsums read. The
// package's dependencies come from dpkg-shlibdeps on the program, and dpkg-deb builds the file.
//
// Threads: plain functions on the calling thread; they start dpkg-shlibdeps, gzip and
// dpkg-deb and wait for them.
// Ownership: the caller owns the returned path; the staging folder is removed.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "tools/release/release.h"

namespace quenlo::release {

struct DebRequest {
  std::filesystem::path bundle;  // a bundle folder (marker and program at its root)
  std::filesystem::path out_dir;
  std::string maintainer = "Quenlo Releases <releases@quenlo.com>";
};

// The Debian form of a semantic version: "-" before a pre-release becomes "~" so that
// 1.3.0-beta.1 sorts before 1.3.0, as it does among semantic versions.
std::string debian_version(std::string_view semantic_version);

// The Debian architecture of a marker's platform key ("linux-x86_64" -> "amd64").
tl::expected<std::string, Error> debian_architecture(std::string_view platform);

// Builds <out_dir>/quenlo_<version>_<arch>.deb from the bundle and returns its path.
tl::expected<std::filesystem::path, Error> make_deb(const DebRequest& request);

}  // namespace quenlo::release
