// The update check: asks each update endpoint in turn for its release manifest and, when
// a wanted release is offered, picks this machine's package from it.
//
// Threads: build_update_checker anywhere; check_for_update blocks on the network and
// runs on the update thread. Nothing is shared between calls.
// Ownership: the checker and the AvailableUpdate it yields are plain values owned by
// the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "support/semver.h"
#include "support/url.h"
#include "update/bundle.h"
#include "update/types.h"

namespace quenlo::update {

// The kind of package this program was installed from: "app" unless a packaging step
// patched the marker in the executable to another kind ("deb", "rpm", "appimage",
// "msi", "nsis").
std::string installer_key();

struct UpdateChecker {
  std::vector<url::Url> endpoints;
  semver::Version current_version;
  std::string os_key;
  std::string arch_key;
  std::string installer_key;
  // Extra headers, time limit, proxy, certificate checks and pinned certificate.
  RequestOptions request_options;
  bool allow_downgrades = false;
  std::filesystem::path bundle_path;
  std::string pubkey;
  bool require_signed_version = false;
  bool dangerous_insecure_transport_protocol = false;
  // Whether the list must come with its signature (update/release_list.h): the check then
  // also asks for the list's URL + ".minisig", and a 204 answer is a kListUnsigned failure.
  bool require_signed_list = false;
  // Called with the list and its signature once an endpoint gave a usable list.
  std::function<void(const SignedList&)> on_list;
};

// The path of the running executable (kIo when the system cannot say).
[[nodiscard]] tl::expected<std::filesystem::path, UpdateFailure> current_executable();

// Fails (kNoEndpoints) with "Updater does not have any endpoints set." for an empty
// endpoint list, or (kUpdatesOff, the one-line reason of updates_status) when this copy
// does not update itself: then nothing is checked, downloaded or installed. In development builds
// the checker trusts the pinned certificate of the service host (and only that one, for that host).
[[nodiscard]] tl::expected<UpdateChecker, UpdateFailure> build_update_checker(
    const UpdateSettings& settings, const semver::Version& package_version,
    const std::filesystem::path& executable);
// The same for the running executable.
[[nodiscard]] tl::expected<UpdateChecker, UpdateFailure> build_update_checker(
    const UpdateSettings& settings, const semver::Version& package_version);

// The User-Agent of every update request: "quenlo-updater/" + the running program's
// version (the one asking, which the fetcher is told; not the fetcher's own build).
std::string updater_user_agent(const semver::Version& running);

// Asks the endpoints in order. Returns nothing when no wanted release exists (an endpoint
// answered 204, or the offered version is not newer, or with downgrades allowed, equal),
// the release for this machine, or a failure:
//   kBadEndpointUrl / kClient / kBody end the check at once;
//   kTransport and kBadManifest are remembered and the next endpoint is asked, a later
//   usable manifest clearing them; a non-2xx answer just moves on;
//   kNoManifest "Could not fetch a valid release JSON from the remote" when no endpoint
//   answered usably; kNoPlatformEntry when "platforms" has no entry for this machine.
//   With `require_signed_list`, a 204 answer is kListUnsigned, and so is a list whose
//   signature cannot be had (the signature is checked by the program, not here).
[[nodiscard]] tl::expected<std::optional<AvailableUpdate>, UpdateFailure> check_for_update(
    const UpdateChecker& checker);

// The percent-encoding of the version text in endpoint URLs: control bytes, "+", DEL and
// every byte from 0x80 become "%XX".
std::string encode_version_text(std::string_view version);

// The endpoint URL text with the placeholders replaced, encoded forms first.
std::string substitute_placeholders(std::string_view endpoint, std::string_view version_text,
                                    std::string_view os, std::string_view arch,
                                    std::string_view installer);

// Converts request options into HTTP client options (with the updater's User-Agent for
// the `running` version).
http::ClientOptions client_options(const RequestOptions& options, bool allow_http,
                                   const semver::Version& running);

}  // namespace quenlo::update
