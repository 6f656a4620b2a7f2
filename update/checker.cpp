/*
 * Asks the configured endpoints one after another for a JSON release list and turns the first
 * readable one into either "nothing to install" or a description of this machine's package.
 * build_update_checker comes first: it settles which bundle may be replaced, and fails before any
 * request when none may. Its result carries everything check_for_update needs, so the two share no
 * other state. Signatures are only carried along here: the list's goes to the on_list callback,
 * the package's into the returned update.
 */
#include "update/checker.h"

#include <quenlo/build_config.h>

#include <system_error>

#include "platform/process.h"
#include "support/http_client.h"
#include "update/bundle.h"
#include "update/manifest.h"
#include "update/release_list.h"

namespace quenlo::update {
namespace {

// The installer-kind marker. A packaging step finds the prefix in the executable and
// overwrites the eight value bytes after it (NUL-padded) with the kind of package it
// builds. volatile keeps the compiler from folding the unpatched value into the code.
[[gnu::used]] const volatile char kInstallerMarker[] = "QUENLO-INSTALLER-KIND=UNPATCHD";
// Less one for the terminating NUL that sizeof counts, so this is the index of the first value
// byte: 22.
constexpr size_t kMarkerPrefix = sizeof("QUENLO-INSTALLER-KIND=") - 1;

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

// The marker's value, or "app" when it is still unpatched or not one of the kinds listed below.
// "deb" ends at its first padding NUL.
std::string installer_key() {
  std::string value;
  // An eight-letter kind such as "appimage" leaves no room for padding, so the size bound has to
  // end the loop as well as the NUL. The bytes are read singly because the array is volatile and
  // cannot be passed as an ordinary string.
  for (size_t i = kMarkerPrefix; i < sizeof(kInstallerMarker) - 1 && kInstallerMarker[i] != '\0';
       ++i) {
    value += kInstallerMarker[i];
  }
  for (const char* kind : {"deb", "rpm", "appimage", "msi", "nsis"}) {
    if (value == kind) return kind;
  }
  return "app";
}

std::string updater_user_agent(const semver::Version& running) {
  return "quenlo-updater/" + running.to_string();
}

tl::expected<std::filesystem::path, UpdateFailure> current_executable() {
  auto path = platform::executable_path();
  if (!path)
    return fail(FailureKind::kIo, "cannot find the running executable: " + path.error().message);
  return std::move(*path);
}

tl::expected<UpdateChecker, UpdateFailure> build_update_checker(
    const UpdateSettings& settings, const semver::Version& package_version,
    const std::filesystem::path& executable) {
  // Done first, so that with updates off or no endpoints the caller gets that reason and no
  // checker exists to run.
  auto bundle = bundle_to_update(settings, executable);
  if (!bundle) return tl::unexpected(bundle.error());
  UpdateChecker c;
  c.endpoints = settings.endpoints;
  c.current_version = package_version;
  c.os_key = os_key();
  c.arch_key = arch_key();
  c.installer_key = installer_key();
  c.request_options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  c.request_options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  // This function is not a template, so the branch is compiled even when it is discarded: both
  // constants it uses must be declared in release builds too.
  if constexpr (build::kDevelopmentBuild) {
    // The demo service plays the service with a self-signed certificate: trust exactly
    // that certificate, and only for the service host.
    c.request_options.trusted_pem = build::kDevCertPem;
    c.request_options.trusted_pem_host = build::kServiceHost;
  }
  c.allow_downgrades = settings.allow_downgrades;
  c.bundle_path = std::move(*bundle);
  c.pubkey = settings.pubkey;
  c.require_signed_version = settings.require_signed_version;
  c.dangerous_insecure_transport_protocol = settings.dangerous_insecure_transport_protocol;
  c.require_signed_list = signed_list_required();
  return c;
}

tl::expected<UpdateChecker, UpdateFailure> build_update_checker(
    const UpdateSettings& settings, const semver::Version& package_version) {
  // bundle_to_update makes the same test, but only after the executable is known. Testing here
  // reports missing endpoints as such even when the executable cannot be found.
  if (settings.endpoints.empty()) {
    return fail(FailureKind::kNoEndpoints, "Updater does not have any endpoints set.");
  }
  auto exe = current_executable();
  if (!exe) return tl::unexpected(exe.error());
  return build_update_checker(settings, package_version, *exe);
}

// Escapes control characters, non-ASCII bytes and "+", which servers commonly read as a space in a
// query. "1.2.0+7" becomes "1.2.0%2B7": "+" is 0x2B, giving the digits 2 and 11 (B).
std::string encode_version_text(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    // Where char is signed, a byte of 0x80 or more would be negative, miss the range test and
    // index kHex out of bounds.
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x1F || b == 0x7F || b == '+' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Both spellings are needed because a parsed URL has the braces percent-encoded in its path but
// plain in its query. With "linux" and "x86_64", "/{{target}}/{{arch}}" becomes "/linux/x86_64".
// Unknown placeholders stay as they are.
std::string substitute_placeholders(std::string_view endpoint, std::string_view version_text,
                                    std::string_view os, std::string_view arch,
                                    std::string_view installer) {
  std::string text(endpoint);
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version_text);
  replace_all(text, "%7B%7Btarget%7D%7D", os);
  replace_all(text, "%7B%7Barch%7D%7D", arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", installer);
  replace_all(text, "{{current_version}}", version_text);
  replace_all(text, "{{target}}", os);
  replace_all(text, "{{arch}}", arch);
  replace_all(text, "{{bundle_type}}", installer);
  return text;
}

// Leaves out the configured headers, which go with each request, and the body limit: each caller
// sets max_body_bytes itself, since a list and its signature have different limits.
http::ClientOptions client_options(const RequestOptions& options, bool allow_http,
                                   const semver::Version& running) {
  http::ClientOptions o;
  o.user_agent = updater_user_agent(running);
  o.accept_invalid_certs = options.accept_invalid_certs;
  o.accept_invalid_hostnames = options.accept_invalid_hostnames;
  o.timeout = options.timeout;
  o.no_proxy = options.no_proxy;
  o.proxy = options.proxy;
  o.system_proxies = options.system_proxies;
  o.trusted_pem = options.trusted_pem;
  o.trusted_pem_host = options.trusted_pem_host;
  o.allow_http_redirects = allow_http;
  o.stall_timeout = options.stall_timeout;
  o.min_average_rate = options.min_average_rate;
  o.rate_grace = options.rate_grace;
  return o;
}

namespace {

// The detached signature of the list at `list_url`: the same URL with ".minisig" after its
// path. Anything but a 2xx answer of at most kMaxListSignatureBytes is kListUnsigned.
tl::expected<std::string, UpdateFailure> fetch_list_signature(const UpdateChecker& checker,
                                                              std::string list_url,
                                                              const std::vector<Header>& headers) {
  // npos is the largest size_t, so the minimum is whichever mark comes first, and the next line
  // clamps it to the end when there is neither. "list.json?v=1" gives 9, and the suffix lands
  // before the "?".
  const size_t path_end = std::min(list_url.find('?'), list_url.find('#'));
  list_url.insert(std::min(path_end, list_url.size()), kListSignatureSuffix);
  http::ClientOptions options =
      client_options(checker.request_options, checker.dangerous_insecure_transport_protocol,
                     checker.current_version);
  options.max_body_bytes = kMaxListSignatureBytes;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(FailureKind::kClient, client.error().message);
  std::string body;
  http::Handlers handlers;
  handlers.on_head = [](const http::ResponseHead& head) {
    return head.status >= 200 && head.status <= 299;
  };
  handlers.on_data = [&body](std::span<const uint8_t> chunk) -> std::optional<std::string> {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return std::nullopt;
  };
  auto head = client->get(list_url, headers, handlers);
  if (!head) {
    // A client that cannot be set up or a failed connection says nothing about whether the list is
    // signed, so both keep their own kind. What remains, a failure while reading the body, counts
    // as no signature.
    if (head.error().stage == http::Error::Stage::kSetup)
      return fail(FailureKind::kClient, head.error().message);
    if (head.error().stage == http::Error::Stage::kTransport)
      return fail(FailureKind::kTransport, head.error().message);
    return fail(FailureKind::kListUnsigned,
                "the release list's signature: " + head.error().message);
  }
  if (head->status < 200 || head->status > 299 || body.empty()) {
    return fail(FailureKind::kListUnsigned, "the release list's signature " + list_url +
                                                " was not served (status " +
                                                std::to_string(head->status) + ")");
  }
  return body;
}

}  // namespace

// An empty optional means success with nothing to install. A transport failure, a status outside
// 2xx or an unreadable manifest moves on to the next endpoint; a bad URL, a client that cannot be
// set up, a broken body, invalid JSON or a missing list signature ends the whole check.
tl::expected<std::optional<AvailableUpdate>, UpdateFailure> check_for_update(
    const UpdateChecker& checker) {
  // 1. Headers: the configured ones, with an Accept for JSON unless one is configured.
  std::vector<Header> headers = checker.request_options.headers;
  if (!http::find_header(headers, "Accept")) headers.push_back({"Accept", "application/json"});

  // 2. The version as it goes into endpoint URLs.
  const std::string version_text = encode_version_text(checker.current_version.to_string());

  // 3. The endpoints, one after another.
  std::optional<UpdateFailure> last_failure;
  // Set together with `manifest`, so step 7 may dereference it once `manifest` is known to be set.
  std::optional<nlohmann::json> raw;
  std::optional<ReleaseManifest> manifest;
  for (const auto& endpoint : checker.endpoints) {
    std::string text = substitute_placeholders(endpoint.href(), version_text, checker.os_key,
                                               checker.arch_key, checker.installer_key);
    // Parsed again because the substituted values are now part of the text.
    auto url = url::parse(text);
    if (!url) return fail(FailureKind::kBadEndpointUrl, url.error().message);

    http::ClientOptions options =
        client_options(checker.request_options, checker.dangerous_insecure_transport_protocol,
                       checker.current_version);
    // With a signed list the lower limit wins: max_manifest_bytes can tighten kMaxSignedListBytes
    // but not raise it.
    options.max_body_bytes =
        checker.require_signed_list
            ? std::min<uint64_t>(checker.request_options.max_manifest_bytes, kMaxSignedListBytes)
            : checker.request_options.max_manifest_bytes;
    auto client = http::Client::create(std::move(options));
    if (!client) return fail(FailureKind::kClient, client.error().message);

    std::string body;
    http::Handlers handlers;
    handlers.on_head = [](const http::ResponseHead& head) {
      // Only a 2xx answer other than 204 has a body worth reading.
      return head.status >= 200 && head.status <= 299 && head.status != 204;
    };
    handlers.on_data = [&body](std::span<const uint8_t> chunk) -> std::optional<std::string> {
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return std::nullopt;
    };
    auto head = client->get(url->href(), headers, handlers);
    if (!head) {
      // Each case must leave this block, because `head` is used as a value below. The `continue`
      // belongs to the endpoint loop, not to the switch.
      switch (head.error().stage) {
        case http::Error::Stage::kSetup:
          return fail(FailureKind::kClient, head.error().message);
        case http::Error::Stage::kTransport:
          last_failure = UpdateFailure{FailureKind::kTransport, head.error().message};
          continue;
        case http::Error::Stage::kBody:
          return fail(FailureKind::kBody, head.error().message);
      }
    }
    // last_failure stays untouched: if the first endpoint was unreachable and the second answers
    // 500, the check reports the transport failure.
    if (head->status < 200 || head->status > 299) {
      // Diagnostic: update endpoint did not respond with a successful status code.
      continue;
    }
    if (head->status == 204) {
      // Diagnostic: update endpoint returned 204 No Content. A signed list is never
      // empty: a server that says "nothing" cannot be told from one that hides a release.
      if (checker.require_signed_list) {
        return fail(FailureKind::kListUnsigned,
                    "the update endpoint answered 204 No Content instead of a signed release list");
      }
      // Final: later endpoints are not asked, and a failure remembered from an earlier one is
      // dropped.
      return std::nullopt;
    }
    auto json = parse_json_bounded(body);
    if (!json) return fail(FailureKind::kBody, "error decoding response body: " + json.error());
    SignedList list;
    if (checker.require_signed_list) {
      auto signature = fetch_list_signature(checker, url->href(), headers);
      if (!signature) return tl::unexpected(signature.error());
      // The list keeps the bytes as received, since a signature covers exact bytes and JSON
      // written out again could differ. The move must come after parsing, which reads `body`.
      list = {std::move(body), std::move(*signature)};
    }
    body = {};
    auto read = read_release_manifest(*json);
    if (!read) {
      last_failure = read.error();
      continue;
    }
    // Without this, an earlier endpoint's failure would be returned after the loop despite this
    // success.
    last_failure.reset();
    // Runs at most once per check and before the version comparison, so also when no update
    // results. When no signed list is required, `list` is empty.
    if (checker.on_list) checker.on_list(list);
    raw = std::move(*json);
    manifest = std::move(*read);
    break;
  }

  // 4. After the loop.
  if (last_failure) return tl::unexpected(std::move(*last_failure));
  // Reached with no manifest when there were no endpoints or all of them answered outside 2xx.
  if (!manifest) {
    return fail(FailureKind::kNoManifest, "Could not fetch a valid release JSON from the remote");
  }

  // 5. Is the release wanted?
  auto order = semver::compare(manifest->version, checker.current_version);
  // Running 1.2.0, a listed 1.1.0 is wanted only when downgrades are allowed; an equal version is
  // not wanted either way.
  bool wanted = checker.allow_downgrades ? order != 0 : order > 0;
  if (!wanted) return std::nullopt;

  // 6. This machine's package.
  const std::string with_installer =
      checker.os_key + "-" + checker.arch_key + "-" + checker.installer_key;
  const std::string without_installer = checker.os_key + "-" + checker.arch_key;
  AvailableUpdate update;
  if (manifest->platforms) {
    const PlatformEntry* entry = nullptr;
    // The order matters: a package built for this installer kind beats the general one, so
    // "linux-x86_64-deb" is tried before "linux-x86_64".
    for (const std::string& key : {with_installer, without_installer}) {
      auto it = manifest->platforms->find(key);
      if (it != manifest->platforms->end()) {
        entry = &it->second;
        update.platform_key = key;
        break;
      }
    }
    // An error only because the release is wanted: an older or equal release without this platform
    // has already returned above.
    if (entry == nullptr) {
      return fail(FailureKind::kNoPlatformEntry,
                  "None of the fallback platforms `[\"" + with_installer + "\", \"" +
                      without_installer + "\"]` were found in the response `platforms` object");
    }
    update.download_url = entry->url;
    update.signature = entry->signature;
  } else {
    // A list without `platforms` describes a single package, so no key is looked up and the most
    // specific one is recorded. `package` must be set whenever `platforms` is not.
    update.platform_key = with_installer;
    update.download_url = manifest->package->url;
    update.signature = manifest->package->signature;
  }

  // 7. The release.
  update.version = std::move(manifest->version);
  update.current_version = checker.current_version;
  update.notes = std::move(manifest->notes);
  update.pub_date = std::move(manifest->pub_date);
  update.raw_json = std::move(*raw);
  // Copied from the checker, so the returned update stands alone and can be downloaded under the
  // same settings after the checker is gone.
  update.request_options = checker.request_options;
  update.bundle_path = checker.bundle_path;
  update.pubkey = checker.pubkey;
  update.require_signed_version = checker.require_signed_version;
  update.dangerous_insecure_transport_protocol = checker.dangerous_insecure_transport_protocol;
  update.rollout = manifest->rollout;
  return update;
}

}  // namespace quenlo::update
