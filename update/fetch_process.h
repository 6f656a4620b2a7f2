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
// Each may carry "list" and "list_signature", the Base64 of the release list the check
// read and of its signature, which the program checks with its own key
// (update/release_list.h).
// For a release the package is the verified file in the download folder or, without a
// download folder, the `size` bytes that follow the line. Before the line the fetcher may
// send empty lines, each a sign that its download has advanced.
//
// Nothing the fetcher says is trusted beyond what the program checks itself: the version
// must be one the program takes (check_wanted_version, update/routine.h) and the package
// is verified whole, with the program's own key, before a byte of it is unpacked. Every
// wait on the fetcher has a deadline (FetcherLimits), and a kept package is opened
// without waiting and must be a regular file.
//
// Threads: fetch_in_fetcher blocks the update thread until the fetcher answers and ends,
// or a limit of FetcherLimits is reached.
// Ownership: nothing is kept between calls.
#pragma once

#include <chrono>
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
inline constexpr size_t kMaxFetcherAnswer = 256 * 1024;

// How long the program waits on a fetcher. A download may take long on a slow line, so
// there is no short limit on the whole: the fetcher sends a sign of progress each time its
// download advances (at most one a second), and one that says nothing at all for
// kFetcherQuietLimit (hung, or never meaning to answer) is ended. That is longer than the
// fetcher itself waits on a silent server (two minutes a request, RequestOptions) over a
// check and the start of a download. kFetcherRunLimit bounds a run whatever the fetcher
// says; a download cut short by it goes on from where it stopped at the next run, since
// the download folder keeps what arrived. Reaching either limit ends the fetcher and
// fails the run with FailureKind::kTransport.
inline constexpr std::chrono::seconds kFetcherQuietLimit{600};
inline constexpr std::chrono::hours kFetcherRunLimit{24};

struct FetcherLimits {
  std::chrono::milliseconds quiet = kFetcherQuietLimit;
  std::chrono::milliseconds run = kFetcherRunLimit;
};

struct FetcherRequest {
  std::filesystem::path fetcher;
  // The "updater" settings as the configuration holds them.
  nlohmann::json settings;
  semver::Version version;
  std::filesystem::path executable;
  std::filesystem::path data_folder;
  std::optional<std::filesystem::path> download_folder;
  // The program uses the defaults; tests make them short.
  FetcherLimits limits;
  // When set, receives the release list the fetcher passed on (nothing when it passed
  // none), whatever the outcome.
  std::optional<SignedList>* list = nullptr;
};

// Runs the fetcher and takes over what it found. What decides trust is this process's own:
// the public key, whether the signed version is required and the bundle to replace come
// from `settings` and `request.executable`; the fetcher gives only the version and the
// signature, which the installation checks the package against with that key. Without
// endpoints, or with updates off for the executable, no fetcher is started. A fetcher that
// cannot start, answers nothing usable, or ends without success is a failure (kTransport
// when it said nothing or was ended at a limit, kBody for an answer that does not read,
// kIo for a kept package that is not a private regular file).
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
  // The release list the check read and its signature, Base64 in the line ("list",
  // "list_signature"), with any outcome: the program checks them itself.
  std::optional<SignedList> list;
};
std::string encode_fetcher_answer(const FetcherAnswer& answer);

// Reads `fd` up to and including its first newline into `line`, and what came after it in
// the same read into `rest`. False when `fd` ends first or the line grows past `limit`
// bytes. The fetcher reads its settings this way; the program reads the answer with
// deadlines of its own.
bool read_line(int fd, size_t limit, std::string& line, std::string& rest);
tl::expected<FetcherAnswer, std::string> decode_fetcher_answer(std::string_view line);

// The fetcher program: `quenlo-fetch VERSION EXECUTABLE DATA_FOLDER [DOWNLOAD_FOLDER]`
// (update/fetch.cpp). Exits 0 once it has answered, 2 for a request it cannot read.
// `system_proxies` is how the check and the download learn the system's proxy settings
// (the environment variables when empty).
int fetcher_main(int argc, char** argv, http::ProxyLookup system_proxies = {});

}  // namespace quenlo::update
