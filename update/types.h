// Shared types of the update chain: the updater settings, the release chosen for this
// machine, the downloaded package bytes and the failure value every step returns.
//
// Threads: plain values; any thread may read them, one thread at a time may change one.
// Ownership: every field is owned by its record; PackageBytes owns its memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/semver.h"
#include "support/url.h"

namespace quenlo::update {

enum class FailureKind {
  // Reading the "updater" settings.
  kSettings,          // a key is missing or has the wrong type, an endpoint is no URL
  kInsecureEndpoint,  // an endpoint is not https while insecure transport is not allowed
  // Building the checker.
  kNoEndpoints,
  kIo,          // the running executable's path cannot be found
  kBundlePath,  // the executable's path has no parent where one is needed
  kNoBundle,    // the executable's folder holds no valid marker of this application
  kUpdatesOff,  // a package manager, Flatpak or Snap updates this copy, or it is read-only
  // The check.
  kBadEndpointUrl,  // the endpoint after placeholder substitution does not parse
  kClient,          // the HTTP client (or its proxy) cannot be set up
  kTransport,       // the request could not be completed (DNS, connect, TLS, stall)
  kBody,            // a 2xx body broke off, is not JSON, or cannot be held
  kBadManifest,     // the JSON does not fit the release manifest
  kNoManifest,      // no endpoint gave a usable 2xx answer
  kNoPlatformEntry,
  // The download.
  kDownloadStatus,  // a non-2xx answer to the package request
  // Verification.
  kBase64,            // key or signature is not Base64
  kNotUtf8,           // key or signature decodes to text that is not UTF-8
  kMinisignEncoding,  // malformed minisign text
  kAlgorithm,         // an algorithm tag other than "Ed" / "ED"
  kKeyMismatch,
  kSignature,  // the package signature or the global signature does not verify
  kVersionMismatch,
  kVersionMissing,
  // Installation (used by the installer).
  kInstall,
  // The program's own rule on the release a fetcher offers: a version that is not newer
  // than the running one (or, with downgrades allowed, is the running one), or one that
  // was rolled back here.
  kUnwantedVersion,
  // The signed release list (update/release_list.h), when the build requires one.
  kListUnsigned,   // an endpoint answered 204, or served no signature beside the list
  kListSignature,  // the list's signature does not verify with the program's key
  kListFields,     // "expires" or "sequence" is missing or does not read
  kListExpired,    // the list's "expires" has passed: a stale list, or a frozen server
  kListReplayed,   // the list's "sequence" is lower than one accepted here before
  kClockWrong,     // the list was published more than a day after this computer's time
};

// The last kind, for reading a kind that came from another process.
inline constexpr FailureKind kLastFailureKind = FailureKind::kClockWrong;

// One failure of the update chain. `message` is the exact text the program defines for
// this failure (see each function's comment), or the message of the library that failed.
struct UpdateFailure {
  FailureKind kind = FailureKind::kInstall;
  std::string message;
};

// The value a step returns when it fails: `kind`, with `message`.
inline tl::unexpected<UpdateFailure> fail(FailureKind kind, std::string message) {
  return tl::unexpected(UpdateFailure{kind, std::move(message)});
}

// The updater settings, read from the "updater" member of the plugin settings.
struct UpdateSettings {
  std::vector<url::Url> endpoints;
  // Base64 of the text of a minisign public-key file.
  std::string pubkey;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  // Installer options for another operating system; carried, never used here.
  std::optional<nlohmann::json> windows;
};

using Header = http::Header;

// The largest release manifest read.
inline constexpr uint64_t kMaxManifestBytes = 4u << 20;

// How the update chain's HTTP requests are made (the checker's settings, carried on to
// the download).
struct RequestOptions {
  std::vector<Header> headers;
  // A limit on a whole request; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // Proxy choice: no proxy at all, a given proxy for every scheme, or (neither set) the
  // system's proxy settings: `system_proxies` when set (the fetcher sets the desktop's),
  // else the proxy environment variables.
  bool no_proxy = false;
  std::optional<std::string> proxy;
  http::ProxyLookup system_proxies;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // When not empty: the only certificates trusted for requests to `trusted_pem_host`
  // (every host when that is empty), instead of the system CA store. Development builds
  // pin the demo service's certificate this way; verification stays on.
  std::string trusted_pem;
  std::string trusted_pem_host;
  // A transfer that receives nothing for this long is abandoned as a transport failure.
  std::chrono::seconds stall_timeout{120};
  // Limits against a broken or hostile server; tests make them small. A manifest is a
  // few hundred bytes; the package may not exceed the smaller of `max_package_bytes` and
  // the build's limit (QUENLO_MAX_PACKAGE_MIB). A request that averages fewer than
  // `min_average_rate` bytes per second once `rate_grace` has passed is abandoned, so
  // each request ends within about max(grace, limit / rate).
  uint64_t max_manifest_bytes = kMaxManifestBytes;
  uint64_t max_package_bytes = UINT64_MAX;
  uint64_t min_average_rate = 1024;
  std::chrono::milliseconds rate_grace{60000};
};

// A release list exactly as an endpoint served it, and the text of the minisign signature
// file served beside it (empty when none was asked for or found): update/release_list.h.
struct SignedList {
  std::string text;
  std::string signature;
};

// A release chosen for this machine by check_for_update.
struct AvailableUpdate {
  semver::Version version;          // the manifest's version
  semver::Version current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 text, checked when the manifest was read
  std::string platform_key;
  url::Url download_url;
  // Base64 of the text of a minisign signature file.
  std::string signature;
  nlohmann::json raw_json;
  RequestOptions request_options;
  std::filesystem::path bundle_path;
  std::string pubkey;
  bool require_signed_version = false;
  bool dangerous_insecure_transport_protocol = false;
  // The share of installations the release is meant for, in percent (0 to 100); nothing
  // means every installation.
  std::optional<double> rollout;
};

// The downloaded package: one contiguous block that grows as chunks arrive. It grows
// with realloc, which moves large blocks by remapping pages rather than copying them,
// so holding a package costs about its own size even while it grows. A package that was
// written to a file is instead that file mapped into memory, read-only (map_file); it
// cannot grow.
class PackageBytes {
 public:
  PackageBytes() = default;
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;
  PackageBytes(PackageBytes&& other) noexcept { swap(other); }
  PackageBytes& operator=(PackageBytes&& other) noexcept {
    PackageBytes gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~PackageBytes();

  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  std::span<const uint8_t> span() const { return {m_data, m_size}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: a view, cheap

  // The first `size` bytes of the open file `fd`, mapped read-only and shared; the file
  // must not shrink while they are mapped. The error is the system's text.
  [[nodiscard]] static tl::expected<PackageBytes, std::string> map_file(int fd, size_t size);

  // Appends `bytes`; false (and unchanged) when the memory cannot be had or the bytes
  // are a mapped file.
  [[nodiscard]] bool append(std::span<const uint8_t> bytes);
  // Gives back unused capacity.
  void shrink_to_fit();

 private:
  void swap(PackageBytes& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_mapped, other.m_mapped);
  }
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  bool m_mapped = false;
};

}  // namespace quenlo::update
