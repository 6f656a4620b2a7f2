// The demo service: plays the Quenlo web service on loopback, over HTTPS, for `make run`,
// the end-to-end tests and the start-up benchmark.
//
// What it serves:
//   /                     the start page (pages/index.html unless told otherwise)
//   /<path>               files under the pages folder (no path outside it is ever served)
//   /report/<key>         POST stores the body in memory; GET returns the last body (404
//                         until one arrives; ?wait=ms waits for it, ?after=n waits for the
//                         report after the n-th); DELETE forgets it (DELETE /report: all)
//   /requests             GET: the request log as JSON; DELETE clears it
//   /download/<name>      an attachment saved under <name>, with the type of its name
//                         (files/<name> of the pages folder when there is one)
//   /redirect/<where>     redirects: "other-host" (example.com), "loopback-ip" (this service
//                         under 127.0.0.1, another host for the program), "home" (/)
//   /mac/latest.json      the release manifest from the releases folder, or 204 without one
//   /mac/latest.json.minisig  its detached signature (latest.json.minisig of that folder)
//   /releases/<file>      the files of the releases folder
//   /manifest-hold        POST: /mac/latest.json waits from now on; DELETE: answers again,
//                         the waiting requests first (a benchmark starts an update on cue)
//   /faults               the fault kit (below): PUT sets the faults from a body of one
//                         fault per line, GET shows them, DELETE serves well again
// Release files are served with an ETag and a Last-Modified date and honour a single
// "Range: bytes=N-" or "bytes=N-M" (206 with Content-Range), guarded by If-Range: a
// validator that no longer matches gets the whole file (200).
//
// The fault kit makes the release files misbehave on cue, so a release can be rehearsed
// before it ships (the update routine's own tests use it too). Faults, each `name` or
// `name=value`:
//   stall=P          package: the body stops at P (a fraction like 0.3 or a percentage like
//                    30%) of the file and the connection stays open, silent
//   reset=P          package: the connection is reset (TCP RST) at P
//   truncate=P       package: the full length is announced, the body ends cleanly at P
//   drip=N           package: the body trickles at N bytes per second
//   package-status=C package: answers status C (a 5xx, say) without a body
//   manifest-status=C /mac/latest.json answers status C
//   corrupt          package: one byte in the middle is changed, so it fails verification
//   no-ranges        package: Range is ignored (200, the whole file, "Accept-Ranges: none")
//   wrong-range      package: a range request gets 206 with the file from its start and a
//                    Content-Range that says so, not the range asked for
//   long-range       package: a range request gets the right Content-Range but a longer
//                    body (junk after the file's end)
//   package=FILE     every package request gets FILE's bytes, and the manifest's signatures
//                    become FILE.minisig (Base64) when that exists
//   times=N          the faults above act on the next N package requests only (package=FILE
//                    stays)
//   unsigned-list    /mac/latest.json.minisig answers 404: the list comes without its
//                    signature
//   stale-list       the list is re-dated to have expired a day ago (published eight days
//                    ago) and re-signed
//   replayed-list    the list's "sequence" is one lower, as in the list before it, re-signed
//   future-list      the list is dated three days ahead of now (expiring in ten) and
//                    re-signed, as a computer whose clock is behind sees a good list
//   list-key=FILE    the unencrypted minisign secret key the re-signed lists are signed with
//                    (by default the development key of tools/dev-keys)
// The signature of the list served last is what /mac/latest.json.minisig serves while a
// re-signing fault is in force; otherwise it serves latest.json.minisig of the releases
// folder. package=FILE changes the list's bytes, so its signature no longer fits them.
// A package request is a request for a release file other than latest.json and *.minisig.
// Requests that carry the header "X-Demo-Control" (the test harness's own reads and
// clears) are left out of the request log, so the log shows what the program fetched.
//
// Threads: DemoServer's public methods may be called from any thread. Requests are
// handled on the server's own worker threads. The server owns its listeners, the report
// store and the request log; stop() (or the destructor) ends every worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "tools/demo/dev_cert.h"

namespace quenlo::demo {

inline constexpr char kControlHeader[] = "X-Demo-Control";

struct ServerOptions {
  CertPair cert;
  // 0 picks a free port (the same one on IPv4 and IPv6 where possible).
  int port = 0;
  std::filesystem::path pages_dir;
  // The page served at "/", relative to pages_dir.
  std::string start_page = "index.html";
  std::optional<std::filesystem::path> releases_dir;
  // /mac/latest.json waits until DELETE /manifest-hold (at most 10 minutes).
  bool hold_manifest = false;
  // Fault specifications (see above), in force from the start.
  std::vector<std::string> faults;
  // Receives one line per request ("GET /path 200"); none when empty.
  std::function<void(const std::string&)> log;
};

// The faults in force: what one or more fault specifications ask for.
struct Faults {
  enum class Cut { kNone, kStall, kReset, kTruncate };
  Cut cut = Cut::kNone;
  double cut_at = 0;  // fraction of the file
  uint64_t drip_rate = 0;
  int package_status = 0;
  int manifest_status = 0;
  int page_status = 0;  // the page at "/" answers this, as a proxy before a service that is down
  bool corrupt = false;
  bool no_ranges = false;
  bool wrong_range = false;
  bool long_range = false;
  std::optional<std::filesystem::path> package_file;
  int times = -1;  // package requests left that the faults act on; -1: every one
  enum class List { kGood, kUnsigned, kStale, kReplayed, kFuture };
  List list = List::kGood;
  std::optional<std::filesystem::path> list_key;
  bool package_faults() const {
    return cut != Cut::kNone || drip_rate > 0 || package_status != 0 || corrupt || no_ranges ||
           wrong_range || long_range || package_file;
  }
};

// Adds one fault specification to `faults`; the error names what is wrong with it.
[[nodiscard]] tl::expected<void, std::string> add_fault(Faults& faults, std::string_view spec);

class DemoServer {
 public:
  // Binds 127.0.0.1 (required) and ::1 (when the machine has IPv6 loopback) and starts
  // serving before it returns.
  [[nodiscard]] static tl::expected<std::unique_ptr<DemoServer>, std::string> start(
      ServerOptions options);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  int port() const;
  bool serves_ipv6() const;
  // Stops listening, wakes every waiting long-poll and joins the workers. Idempotent.
  void stop();

  // The faults in force from now on (as PUT /faults sets them).
  void set_faults(Faults faults);
  // The request log as GET /requests answers it.
  std::string request_log_json() const;

  struct State;

 private:
  DemoServer();
  std::unique_ptr<State> m_state;
};

// The form of a report key and of a download name; exposed for the tests.
bool is_report_key(std::string_view key);
bool is_download_name(std::string_view name);
// Maps a request path below the pages folder to a relative file path, or nothing when the
// path could leave the folder or names something odd (empty, dot or hidden segments).
std::optional<std::filesystem::path> safe_relative_path(std::string_view request_path);

}  // namespace quenlo::demo
