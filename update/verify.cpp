/*
 * Accepts a package only if its signature, its trusted comment and its announced version all agree
 * with one minisign public key. verify_package feeds an AvailableUpdate to verify_signature, which
 * decodes key and signature from Base64 to text, splits the text into lines and parses those into
 * fixed-size blobs. It then compares key ids, checks the package signature, checks the global
 * signature, and only then reads the version from the trusted comment. The first failure ends the
 * run and travels back as an UpdateFailure. A PackageHasher, fed while bytes arrive and finished
 * once, can supply the hash so that a prehashed signature needs no second pass.
 */
#include "update/verify.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "support/base64.h"
#include "support/semver.h"
#include "support/utf8.h"

namespace quenlo::update {
namespace {

// The minisign file formats (https://jedisct1.github.io/minisign/), as the bytes are laid
// out after Base64 decoding.
constexpr size_t kKeyIdBytes = 8;
// Byte arrays only, so there is no padding and the struct can be filled straight from the decoded
// bytes. Field order is the wire order.
struct PublicKeyBlob {
  std::array<uint8_t, 2> algorithm;
  std::array<uint8_t, kKeyIdBytes> key_id;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};
struct SignatureBlob {
  std::array<uint8_t, 2> algorithm;
  std::array<uint8_t, kKeyIdBytes> key_id;
  std::array<uint8_t, crypto_sign_BYTES> signature;
};
// decode_blob copies raw bytes over these structs, so their sizes must equal the decoded lengths:
// 2 + 8 + 32 = 42 here, 2 + 8 + 64 = 74 for a signature.
static_assert(sizeof(PublicKeyBlob) == 42);
static_assert(sizeof(SignatureBlob) == 74);

// Caps on the lines of a minisign file, as minisign itself applies them: comments of up
// to 1024 bytes, a trusted comment of up to 8192, and Base64 lines far shorter.
constexpr size_t kMaxCommentLine = 1024 + 64;
// Applied to the whole line, prefix included: of 8256 bytes the 17-byte prefix leaves 8239 for the
// comment itself.
constexpr size_t kMaxTrustedCommentLine = 8192 + 64;
// The longest blob, 74 bytes, takes 100 Base64 characters, so well-formed lines stay far below
// this.
constexpr size_t kMaxBase64Line = 256;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr char kInvalidEncoding[] = "Invalid encoding in minisign data";

// Decodes one Base64 line into a blob, requiring the decoded length to be exactly the
// blob's size.
template <typename Blob>
std::optional<Blob> decode_blob(std::string_view line) {
  if (line.size() > kMaxBase64Line) return std::nullopt;
  auto bytes = base64::decode(line);
  // The exact size match lets the memcpy fill the whole blob without reading past the decoded
  // bytes.
  if (!bytes || bytes->size() != sizeof(Blob)) return std::nullopt;
  Blob blob;
  std::memcpy(&blob, bytes->data(), sizeof(Blob));
  return blob;
}

// The array bound of 3 is two letters plus the terminator, so a tag of another length does not
// compile. Case matters: "Ed" and "ED" are different algorithms.
bool tag_is(const std::array<uint8_t, 2>& tag, const char (&want)[3]) {
  return tag[0] == static_cast<uint8_t>(want[0]) && tag[1] == static_cast<uint8_t>(want[1]);
}

tl::expected<PublicKeyBlob, UpdateFailure> read_public_key(std::string_view text) {
  auto lines = minisign_lines(text, 2);
  // The count is tested first because lines[0] and lines[1] exist only if it holds. The comment's
  // wording is not checked, just its length.
  if (lines.size() < 2 || lines[0].size() > kMaxCommentLine) {
    return fail(FailureKind::kMinisignEncoding, kInvalidEncoding);
  }
  auto key = decode_blob<PublicKeyBlob>(lines[1]);
  if (!key) return fail(FailureKind::kMinisignEncoding, kInvalidEncoding);
  // A key carries "Ed" even when it checks "ED" signatures; the choice between the two forms is
  // made by the signature's tag.
  if (!tag_is(key->algorithm, "Ed")) {
    return fail(FailureKind::kAlgorithm, "Unexpected signature algorithm");
  }
  return *key;
}

// Two signatures by the same key: the one in blob covers the package or its hash, and
// global_signature covers that signature's bytes followed by trusted_comment.
struct Signature {
  SignatureBlob blob;
  std::string trusted_comment;
  std::array<uint8_t, crypto_sign_BYTES> global_signature;
};

tl::expected<Signature, UpdateFailure> read_signature(std::string_view text) {
  auto lines = minisign_lines(text, 4);
  if (lines.size() < 4 || lines[0].size() > kMaxCommentLine ||
      lines[2].size() > kMaxTrustedCommentLine) {
    return fail(FailureKind::kMinisignEncoding, kInvalidEncoding);
  }
  Signature sig;
  auto blob = decode_blob<SignatureBlob>(lines[1]);
  if (!blob) return fail(FailureKind::kMinisignEncoding, kInvalidEncoding);
  sig.blob = *blob;
  if (!tag_is(sig.blob.algorithm, "Ed") && !tag_is(sig.blob.algorithm, "ED")) {
    return fail(FailureKind::kAlgorithm, "Unexpected signature algorithm");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return fail(FailureKind::kMinisignEncoding, kInvalidEncoding);
  }
  // The global signature covers the comment without its prefix, so the prefix must be gone before
  // the message is rebuilt in verify_signature.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_blob<std::array<uint8_t, crypto_sign_BYTES>>(lines[3]);
  if (!global) return fail(FailureKind::kMinisignEncoding, kInvalidEncoding);
  sig.global_signature = *global;
  return sig;
}

// The first tab-separated field of the trusted comment that begins with "version:".
std::optional<std::string_view> signed_version_field(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    // A bare "version:" yields an empty value, not nullopt, so it counts as a version that was
    // given.
    if (field.starts_with(kField)) return field.substr(kField.size());
    if (tab == std::string_view::npos) return std::nullopt;
    comment = comment.substr(tab + 1);
  }
}

std::optional<semver::Version> parse_loose_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  auto v = semver::parse(text);
  if (!v) return std::nullopt;
  return *v;
}

// Leading v's are ignored only when both texts parse as versions. If either does not, the
// unstripped texts must be identical.
bool same_version(std::string_view signed_text, std::string_view announced) {
  auto a = parse_loose_version(signed_text);
  auto b = parse_loose_version(announced);
  if (a && b) return semver::compare(*a, *b) == 0;
  return signed_text == announced;
}

}  // namespace

// Empty input gives empty text and no failure here; the parsers then refuse it for having too few
// lines.
tl::expected<std::string, UpdateFailure> decode_base64_text(std::string_view b64) {
  auto bytes = base64::decode(b64);
  if (!bytes) return fail(FailureKind::kBase64, bytes.error().message);
  std::string text(bytes->begin(), bytes->end());
  if (!utf8::is_valid(text)) {
    return fail(FailureKind::kNotUtf8,
                "Decoding the value `" + std::string(b64) +
                    "` from Base64 gave text that is not UTF-8. The value must be the "
                    "Base64 of the contents of the signature file (.minisig) produced when "
                    "the release was packaged.");
  }
  return text;
}

// The returned views point into `text`, which must outlive them. Empty lines in between are kept,
// but a closing line feed adds none: "a\n" gives one line.
std::vector<std::string_view> minisign_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  while (lines.size() < count && !text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

PackageHasher::PackageHasher() : m_state{} {
  if (sodium_init() < 0) return;  // verify_signature reports this failure
  // No key and a 64-byte output, the same parameters as the one-shot hash in verify_signature;
  // otherwise the two would give different hashes for the same bytes.
  crypto_generichash_init(&m_state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageHasher::update(std::span<const uint8_t> piece) {
  crypto_generichash_update(&m_state, piece.data(), piece.size());
}

// Ends the hash state, so call it once, after the last piece; another package needs a new
// PackageHasher.
PackageHash PackageHasher::finish() {
  PackageHash hash{};
  crypto_generichash_final(&m_state, hash.data(), hash.size());
  return hash;
}

tl::expected<void, UpdateFailure> verify_signature(std::string_view pubkey,
                                                   std::string_view signature,
                                                   std::span<const uint8_t> bytes,
                                                   std::string_view announced_version,
                                                   bool require_signed_version,
                                                   const std::optional<PackageHash>& known_hash) {
  // The cheap checks come first, in a fixed order; the arithmetic only runs on inputs that
  // are well formed and made with the expected key.
  auto key_text = decode_base64_text(pubkey);
  if (!key_text) return tl::unexpected(key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return tl::unexpected(key.error());

  auto sig_text = decode_base64_text(signature);
  if (!sig_text) return tl::unexpected(sig_text.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return tl::unexpected(sig.error());

  // The id merely names a key and proves nothing, but comparing it gives a wrong key its own
  // failure kind instead of a plain bad signature.
  if (sig->blob.key_id != key->key_id) {
    return fail(FailureKind::kKeyMismatch,
                "The signature was created with a different key than the one provided");
  }

  if (sodium_init() < 0) return fail(FailureKind::kSignature, "The signature verification failed");
  bool ok;
  if (tag_is(sig->blob.algorithm, "ED")) {
    static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<PackageHash>);
    PackageHash hash;
    // A given hash is taken as it is and `bytes` is not read on this path, so the caller must have
    // hashed exactly these bytes.
    if (known_hash) {
      hash = *known_hash;
    } else {
      crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    }
    ok = crypto_sign_verify_detached(sig->blob.signature.data(), hash.data(), hash.size(),
                                     key->key.data()) == 0;
  } else {
    // The legacy form signs the package itself, so known_hash is ignored and all the bytes are
    // read.
    ok = crypto_sign_verify_detached(sig->blob.signature.data(), bytes.data(), bytes.size(),
                                     key->key.data()) == 0;
  }
  if (!ok) return fail(FailureKind::kSignature, "The signature verification failed");

  // Rebuilds the globally signed message: 64 signature bytes, then the comment, so "version:1.3.0"
  // makes 77 bytes. Including the signature ties the comment to this package; one copied from
  // another release fails.
  std::vector<uint8_t> global_message(sig->blob.signature.begin(), sig->blob.signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(),
                        sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(),
                                  global_message.size(), key->key.data()) != 0) {
    return fail(FailureKind::kSignature, "The signature verification failed");
  }

  // Read only after the global signature holds, since until then anyone could have written the
  // comment.
  auto signed_version = signed_version_field(sig->trusted_comment);
  // A version that is present must match even when require_signed_version is false; the flag
  // decides only what happens when there is none.
  if (signed_version) {
    if (!same_version(*signed_version, announced_version)) {
      return fail(FailureKind::kVersionMismatch,
                  "The update was signed for version " + std::string(*signed_version) +
                      " but the update endpoint announced version " +
                      std::string(announced_version) +
                      ". The endpoint response may have been tampered with to force installing "
                      "a different release.");
    }
  } else if (require_signed_version) {
    return fail(FailureKind::kVersionMissing,
                "The update signature does not specify the version it was signed for, which "
                "`requireSignedVersion` requires. Re-sign and re-publish this release, or "
                "disable `requireSignedVersion`.");
  }
  return {};
}

tl::expected<void, UpdateFailure> verify_package(const AvailableUpdate& update,
                                                 std::span<const uint8_t> bytes,
                                                 const std::optional<PackageHash>& hash) {
  return verify_signature(update.pubkey, update.signature, bytes, update.version.to_string(),
                          update.require_signed_version, hash);
}

}  // namespace quenlo::update
