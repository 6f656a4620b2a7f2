// The release packager and signer behind `quenlo-release`: packs a built bundle folder
// into a gzip tar archive with one top-level folder, signs it in the minisign format
// (prehashed "ED", with a trusted comment naming the version) using an unencrypted
// minisign secret key, and writes the release manifest the update endpoint serves.
//
// Threads: plain functions on the calling thread.
// Ownership: returned buffers and strings are the caller's; the secret key is wiped
// from memory when the SecretKey goes away.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quenlo::release {

struct Error {
  std::string message;
};

// A minisign secret key, after its checksum was checked.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> secret{};  // the Ed25519 secret key (seed and public key)
  std::array<uint8_t, 32> public_key() const;
};

// Reads a minisign secret-key file made without a password (minisign -G -W). Encrypted
// keys are refused: the tool never asks for a password.
tl::expected<SecretKey, Error> read_secret_key(std::string_view file_text);

// The text of a minisign public-key file for the key.
std::string public_key_file(const SecretKey& key);

// The text of a minisign signature file over `bytes`: "ED" (BLAKE2b-512 prehash), the
// given trusted comment, and the global signature over signature + comment.
tl::expected<std::string, Error> sign(const SecretKey& key, std::span<const uint8_t> bytes,
                                      std::string_view trusted_comment);

// Packs `bundle` (a folder) into a gzip-compressed tar archive whose only top-level entry
// is a folder named like `bundle`. Directories, regular files (with their permission
// bits) and symbolic links (as links) are stored, in sorted order. Refused before anything
// is packed: a folder without a valid marker of this application (update/bundle.h), and
// any entry the installer would refuse (a symbolic link that is absolute or leads out of
// the folder, also through other links; a device file, FIFO or socket).
tl::expected<std::vector<uint8_t>, Error> pack_bundle(const std::filesystem::path& bundle);

struct ReleaseRequest {
  std::filesystem::path bundle;
  std::filesystem::path secret_key_file;
  std::string version;   // a semantic version, written as given
  std::string base_url;  // the package URL is base_url + "/" + package file name
  std::filesystem::path out_dir;
  std::string platform = "linux-x86_64-app";
  std::string name = "quenlo";
  std::optional<std::string> notes;
  // The share of installations the release is meant for, in percent (0 to 100): written
  // as the manifest's "rollout"; none means every installation.
  std::optional<double> rollout;
  // How long the list is valid: written as its "expires", this long after it is written.
  std::chrono::seconds lifetime = std::chrono::days(7);
};

struct ReleaseFiles {
  std::filesystem::path package;             // <name>-<version>-<platform>.tar.gz
  std::filesystem::path signature;           // the package path + ".minisig"
  std::filesystem::path manifest;            // latest.json
  std::filesystem::path manifest_signature;  // latest.json.minisig
  int64_t sequence = 0;                      // the list's "sequence"
};

// The manifest is the signed release list: it carries "expires" (RFC 3339, `lifetime`
// after now) and "sequence" (one more than the sequence of the latest.json already in
// `out_dir`, or 1 without one; a latest.json there that does not read, or whose sequence
// does not, is refused rather than numbered afresh), and its detached signature is
// written as latest.json.minisig, before the list.
// Writes the package, its signature and the manifest into `out_dir`, each through a
// temporary file and a rename so a reader never sees half a file. The bundle's marker must
// name the release's version and a platform `platform` starts with, and say "self"; the
// package must unpack with the installer's own code. Otherwise nothing is signed or
// written.
tl::expected<ReleaseFiles, Error> make_release(const ReleaseRequest& request);

}  // namespace quenlo::release
