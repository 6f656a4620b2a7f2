// Downloading a release package and verifying it before it is handed on: into memory, or
// into a partial file that an interrupted download continues from on the next run.
//
// Threads: the downloads block on the network and run on the update thread; the hooks
// are called on that thread, inside the call.
// Ownership: the returned PackageBytes are the caller's (memory, or the kept file mapped
// read-only). download_package writes nothing to disk; download_package_resumable keeps
// its files in the folder it is given until forget_download or a failed verification
// deletes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "update/download_folder.h"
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

// As download_package, but the package is written as it arrives to `folder`/package.part
// (the folder made 0700 when missing, the file 0600), beside a small record of what it is
// (URL, signature, the server's ETag or Last-Modified, the total length). A download that
// breaks off keeps the file; the next call for the same URL and signature asks only for
// the rest ("Range: bytes=<kept>-" with "If-Range: <validator>") and hashes the kept
// part from the file. It starts over, from an empty file, when the server answers 200
// (its copy changed, or it ignores ranges), when the server gave no validator, and when
// the kept file is not a plain private file of this user's (a symbolic link, a file of
// another user, one that group or others could write, more links, longer than the
// server's copy).
// A 206 answer must carry exactly the range asked for ("bytes <kept>-<total-1>/<total>")
// and no more body than that; otherwise the kept file is deleted and the run fails
// (kBody). Verification covers the whole file; a file that fails it is deleted. The
// result is the verified file mapped read-only. Fails (kTransport) while another
// download holds the folder.
[[nodiscard]] tl::expected<PackageBytes, UpdateFailure> download_package_resumable(
    const AvailableUpdate& update, const std::filesystem::path& folder, const ChunkHook& on_chunk,
    const FinishedHook& on_finished);

// The total length announced by a Content-Length value: visible ASCII and tabs only,
// then an optional "+" and decimal digits that fit in 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace quenlo::update
