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
//   /releases/<file>      the files of the releases folder
//   /manifest-hold        POST: /mac/latest.json waits from now on; DELETE: answers again,
//                         the waiting requests first (a benchmark starts an update on cue)
// Requests that carry the header "X-Demo-Control" (the test harness's own reads and
// clears) are left out of the request log, so the log shows what the program fetched.
//
// Threads: DemoServer's public methods may be called from any thread. Requests are
// handled on the server's own worker threads. The server owns its listeners, the report
// store and the request log; stop() (or the destructor) ends every worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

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
  // Receives one line per request ("GET /path 200"); none when empty.
  std::function<void(const std::string&)> log;
};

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
