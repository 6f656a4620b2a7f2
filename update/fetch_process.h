// The network half of an update run in a process of its own: the program starts the
// fetcher ("quenlo-fetch", beside it in the bundle), which checks the endpoint and
// downloads and verifies the package, and then installs what it found itself. The HTTP
// and TLS libraries (libcurl, OpenSSL and what they bring) load only into the fetcher,
// which ends with the check, so the window's process, which runs for days, never holds
// them; and a fault in parsing what a server sends ends the fetcher, not the window.
//
// The conversation: the fetcher gets the running version, the executable, the data
// folder and the download folder as arguments, and the "updater" settings as one line of
// JSON on its standard input, which then stays open for as long as the program waits: when
// it closes (the program quit), the fetcher ends. It answers with one line of JSON on its
// standard output:
//   {"outcome":"none"}                                   no release is wanted
//   {"outcome":"failure","kind":N,"message":"..."}       a step failed
//   {"outcome":"release","version":"...","signature":"...","size":N}
// For a release the package is the verified file in the download folder or, without a
// download folder, the `size` bytes that follow the line.
//
// Threads: fetch_in_fetcher blocks the update thread until the fetcher answers and ends.
// Ownership: nothing is kept between calls.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/semver.h"
#include "update/routine.h"
#include "update/types.h"

namespace quenlo::update {

// The fetcher's file name, in the folder of the program's executable.
inline constexpr char kFetcherName[] = "quenlo-fetch";

// The longest answer line read from a fetcher.
inline constexpr size_t kMaxFetcherAnswer = 64 * 1024;

struct FetcherRequest {
  std::filesystem::path fetcher;
  // The "updater" settings as the configuration holds them.
  nlohmann::json settings;
  semver::Version version;
  std::filesystem::path executable;
  std::filesystem::path data_folder;
  std::optional<std::filesystem::path> download_folder;
};

// Runs the fetcher and takes over what it found. What decides trust is this process's own:
// the public key, whether the signed version is required and the bundle to replace come
// from `settings` and `request.executable`; the fetcher gives only the version and the
// signature, which the installation checks the package against with that key. Without
// endpoints, or with updates off for the executable, no fetcher is started. A fetcher that
// cannot start, answers nothing usable, or ends without success is a failure (kTransport
// when it said nothing, kBody for an answer that does not read).
FetchOutcome fetch_in_fetcher(const FetcherRequest& request, const UpdateSettings& settings);

// The fetcher's answer line for `outcome` (newline included), and its reading: the
// outcome, the version and signature of a release, and the size of the package bytes
// that follow when it came without a download folder.
struct FetcherAnswer {
  enum class Outcome { kNone, kFailure, kRelease } outcome = Outcome::kNone;
  UpdateFailure failure;
  semver::Version version;
  std::string signature;
  uint64_t size = 0;
};
std::string encode_fetcher_answer(const FetcherAnswer& answer);

// Reads `fd` up to and including its first newline into `line`, and what came after it in
// the same read into `rest`. False when `fd` ends first or the line grows past `limit`
// bytes. Both ends read their line of the conversation this way.
bool read_line(int fd, size_t limit, std::string& line, std::string& rest);
tl::expected<FetcherAnswer, std::string> decode_fetcher_answer(std::string_view line);

// The fetcher program: `quenlo-fetch VERSION EXECUTABLE DATA_FOLDER [DOWNLOAD_FOLDER]`
// (update/fetch.cpp). Exits 0 once it has answered, 2 for a request it cannot read.
// `system_proxies` is how the check and the download learn the system's proxy settings
// (the environment variables when empty).
int fetcher_main(int argc, char** argv, http::ProxyLookup system_proxies = {});

}  // namespace quenlo::update
