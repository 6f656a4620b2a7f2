#include "update/download.h"

#include <quenlo/build_config.h>

#include <algorithm>

#include "support/http_client.h"
#include "update/checker.h"
#include "update/verify.h"

namespace quenlo::update {
namespace {

tl::unexpected<UpdateFailure> fail(FailureKind kind, std::string message) {
  return tl::unexpected(UpdateFailure{kind, std::move(message)});
}

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view value) {
  for (char ch : value) {
    auto b = static_cast<unsigned char>(ch);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

tl::expected<PackageBytes, UpdateFailure> download_package(const AvailableUpdate& update,
                                                           const ChunkHook& on_chunk,
                                                           const FinishedHook& on_finished) {
  // 1. Headers.
  std::vector<Header> headers = update.request_options.headers;
  if (!http::find_header(headers, "Accept"))
    headers.push_back({"Accept", "application/octet-stream"});

  // 2. A plain-http download URL while insecure transport is not allowed would only earn
  // a diagnostic line; the program installs no sink for those, and the signature check
  // below is what protects the package either way.

  // 3. The client, as the check builds it.
  // A package URL may be plain http (the signature protects the package), so redirects
  // from it may lead to http as well; an https package URL stays on https.
  const bool allow_http = update.dangerous_insecure_transport_protocol ||
                          update.download_url.scheme() == "http";
  http::ClientOptions options = client_options(update.request_options, allow_http);
  options.max_body_bytes = std::min<uint64_t>(update.request_options.max_package_bytes,
                                               build::kMaxPackageBytes);
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(FailureKind::kClient, client.error().message);

  // 4.-7. The request and the body, chunk by chunk.
  PackageBytes buffer;
  // Hashed as it arrives: the hashing overlaps the network's pauses instead of following
  // the download.
  PackageHasher hasher;
  std::optional<uint64_t> total;
  long status = 0;
  http::Handlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    if (auto length = http::find_header(head.headers, "Content-Length"))
      total = parse_content_length(*length);
    return true;
  };
  handlers.on_data = [&](std::span<const uint8_t> chunk) -> std::optional<std::string> {
    if (on_chunk) on_chunk(chunk.size(), total);
    if (!buffer.append(chunk)) return "error decoding response body: out of memory for the package";
    hasher.update(chunk);
    return std::nullopt;
  };
  auto head = client->get(update.download_url.href(), headers, handlers);
  if (!head) {
    switch (head.error().stage) {
      case http::Error::Stage::kSetup:
        return fail(FailureKind::kClient, head.error().message);
      case http::Error::Stage::kTransport:
        return fail(FailureKind::kTransport, head.error().message);
      case http::Error::Stage::kBody:
        return fail(FailureKind::kBody, head.error().message);
    }
  }
  if (head->status < 200 || head->status > 299) {
    // The code, a space and the standard reason phrase, which is empty for a code
    // without one ("599 ").
    const std::string status_text =
        std::to_string(head->status) + " " + std::string(http::reason_phrase(head->status));
    return fail(FailureKind::kDownloadStatus,
                "`Download request failed with status: " + status_text + "`");
  }

  // 8. Done receiving.
  if (on_finished) on_finished();
  buffer.shrink_to_fit();

  // 9. Nothing leaves this function unverified.
  auto verified = verify_package(update, buffer.span(), hasher.finish());
  if (!verified) return tl::unexpected(verified.error());
  return buffer;
}

}  // namespace quenlo::update
