// Signature verification of a downloaded package: the minisign public-key and
// signature formats, Ed25519 over the package ("Ed") or over its BLAKE2b-512 hash
// ("ED"), the global signature over the trusted comment, and the signed-version rule.
//
// Threads: plain computation on the calling thread; any thread.
// Ownership: nothing is kept; the bytes are only read during the call.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "update/types.h"

namespace quenlo::update {

// The BLAKE2b-512 hash of a package, which a prehashed ("ED") signature signs.
using PackageHash = std::array<uint8_t, 64>;

// Hashes a package piece by piece as it arrives, so that checking its signature afterwards
// does not read it again.
class PackageHasher {
 public:
  PackageHasher();
  void update(std::span<const uint8_t> piece);
  PackageHash finish();

 private:
  crypto_generichash_state m_state;
};

// Checks that `bytes` were signed by the update's public key with the update's signature
// and that the signature's trusted comment names the announced version (or names none,
// which is refused only when `require_signed_version` is set). Checks run in a fixed
// order and stop at the first failure; a signature made with another key fails before
// any signature arithmetic.
// `hash`, when given, is the PackageHash of exactly `bytes` (from a PackageHasher fed
// the same bytes); a prehashed signature is then checked against it instead of hashing
// `bytes` again.
[[nodiscard]] tl::expected<void, UpdateFailure> verify_package(
    const AvailableUpdate& update, std::span<const uint8_t> bytes,
    const std::optional<PackageHash>& hash = std::nullopt);

// The same checks with the inputs given one by one: `pubkey` and `signature` are the
// Base64 texts of the minisign files; `announced_version` is the canonical version text.
[[nodiscard]] tl::expected<void, UpdateFailure> verify_signature(
    std::string_view pubkey, std::string_view signature, std::span<const uint8_t> bytes,
    std::string_view announced_version, bool require_signed_version,
    const std::optional<PackageHash>& hash = std::nullopt);

// The first `count` lines of a minisign file's text (key or signature), split at line
// feeds with a carriage return before each dropped. A final line without a line feed
// still counts; nothing after the wanted lines is looked at.
[[nodiscard]] std::vector<std::string_view> minisign_lines(std::string_view text, size_t count);

// Standard Base64 (RFC 4648 section 4, padding required, no trailing bits) whose
// decoded bytes must be UTF-8 text.
[[nodiscard]] tl::expected<std::string, UpdateFailure> decode_base64_text(std::string_view b64);

}  // namespace quenlo::update
