// Downloading a release package into memory and verifying it before it is handed on.
//
// Threads: download_package blocks on the network and runs on the update thread; the
// hooks are called on that thread, inside the call.
// Ownership: the returned PackageBytes are the caller's; nothing is written to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "update/types.h"

namespace quenlo::update {

// Called with each received chunk's length and the total length when the server gave a
// usable Content-Length.
using ChunkHook = std::function<void(size_t chunk_length, std::optional<uint64_t> total)>;
// Called once after the last chunk.
using FinishedHook = std::function<void()>;

// GETs the update's package (Accept: application/octet-stream unless the request
// headers name another), holds it in memory, and returns it only once verify_package
// accepted it. Failures: kClient, kTransport, kBody (the body broke off or could not be
// held; the bytes so far are dropped), kDownloadStatus with the text
// "`Download request failed with status: <code> <reason>`", or the verification failure.
[[nodiscard]] tl::expected<PackageBytes, UpdateFailure> download_package(
    const AvailableUpdate& update, const ChunkHook& on_chunk, const FinishedHook& on_finished);

// The total length announced by a Content-Length value: visible ASCII and tabs only,
// then an optional "+" and decimal digits that fit in 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace quenlo::update
