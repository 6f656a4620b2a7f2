// quenlo-demo: the demo service on loopback. See demo_server.h for what it serves.
#include <quenlo/build_config.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/demo/demo_server.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: quenlo-demo [--port N] [--cert PEM --key PEM] [--releases DIR] [--pages DIR]\n"
    "                   [--start PAGE] [--hold-manifest] [--fault SPEC]... [--package FILE]\n"
    "                   [--quiet]\n"
    "  --port N        port on 127.0.0.1 and ::1 (default: the build's service port; 0: any)\n"
    "  --cert, --key   TLS certificate and key (default: the build's dev-cert folder);\n"
    "                  made as a self-signed certificate for localhost when both are missing\n"
    "  --releases DIR  serve DIR/latest.json at /mac/latest.json and DIR/<file> at\n"
    "                  /releases/<file> (without it /mac/latest.json answers 204)\n"
    "  --pages DIR     the pages folder (default: tools/demo/pages of the source tree)\n"
    "  --start PAGE    the page served at / (default: index.html)\n"
    "  --hold-manifest /mac/latest.json waits until DELETE /manifest-hold (POST holds again)\n"
    "  --fault SPEC    misbehave on cue (repeatable; PUT /faults changes them while running):\n"
    "                  stall=P reset=P truncate=P (P: 0.3 or 30% of the package), drip=BYTES/S,\n"
    "                  package-status=CODE, manifest-status=CODE, page-status=CODE (the page\n"
    "                  at /), corrupt, no-ranges,\n"
    "                  wrong-range, long-range, package=FILE, times=N; for the release\n"
    "                  list: unsigned-list, stale-list, replayed-list, future-list (re-signed\n"
    "                  with the development key, or list-key=FILE)\n"
    "  --package FILE  serve FILE for every package request (same as --fault package=FILE);\n"
    "                  the manifest's signatures become FILE.minisig when it exists\n"
    "  --quiet         no line per request\n";

// The port used when --port is absent: the build's service port, or QUENLO_DEMO_DEFAULT_PORT when
// the build sets none.
int default_port() {
  std::string_view port = quenlo::build::kServicePort;
  return port.empty() ? QUENLO_DEMO_DEFAULT_PORT : std::atoi(port.data());
}

// Accepts plain decimal digits from 0 to 65535. `*port` is written before the range check, so
// "70000" returns false yet leaves 70000 behind; a caller must not use the value after a failure.
bool parse_port(const std::string& text, int* port) {
  // At most five digits means std::stoi sees no more than 99999, which fits an int, and the digit
  // test turns away signs and blanks, so the conversion cannot throw.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(text);
  return *port <= 65535;
}

}  // namespace

// Exit status: 2 for bad arguments, 1 when the certificate or the server cannot be set up, 0 after
// --help or a termination signal.
int main(int argc, char** argv) {
  int port = default_port();
  fs::path cert = fs::path(QUENLO_DEMO_CERT_DIR) / "cert.pem";
  fs::path key = fs::path(QUENLO_DEMO_CERT_DIR) / "key.pem";
  fs::path pages = QUENLO_DEMO_PAGES_DIR;
  std::string start_page = "index.html";
  // Stays unset without --releases, which the server can tell apart from a folder that was given.
  std::optional<fs::path> releases;
  bool quiet = false;
  bool hold_manifest = false;
  std::vector<std::string> faults;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read it as an option. It
    // must be called once per option; a value that starts with "--" is taken as it stands.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "quenlo-demo: " << arg << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      if (!parse_port(value(), &port)) {
        std::cerr << "quenlo-demo: --port needs a number from 0 to 65535\n";
        return 2;
      }
    } else if (arg == "--cert") {
      cert = value();
    } else if (arg == "--key") {
      key = value();
    } else if (arg == "--releases") {
      releases = value();
    } else if (arg == "--pages") {
      pages = value();
    } else if (arg == "--start") {
      start_page = value();
      // The page is named relative to the pages folder: "/a.html" and "//a.html" both become
      // "a.html".
      while (!start_page.empty() && start_page.front() == '/') {
        start_page.erase(0, 1);
      }
    } else if (arg == "--hold-manifest") {
      hold_manifest = true;
    } else if (arg == "--fault") {
      faults.emplace_back(value());
    } else if (arg == "--package") {
      // Joins the same list as --fault, so the order given on the command line is kept between the
      // two.
      faults.push_back(std::string("package=") + value());
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "quenlo-demo: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }

  bool created = false;
  auto pair = quenlo::demo::load_or_create(cert, key, &created);
  if (!pair) {
    std::cerr << "quenlo-demo: " << pair.error() << "\n";
    return 1;
  }
  if (created) {
    std::cerr << "quenlo-demo: made a self-signed certificate at " << cert << "\n";
  }

  // Termination signals are taken by sigwait below; blocking them before any thread
  // starts keeps every worker from receiving them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // A new thread inherits this mask, so the call has to come before DemoServer::start. sigwait
  // also needs the signals blocked: otherwise their default action would end the process without
  // stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Static, so the log lambda can use it without a capture and it outlives the server object.
  static std::mutex out_mutex;
  quenlo::demo::ServerOptions options;
  options.cert = std::move(*pair);
  options.port = port;
  options.pages_dir = pages;
  options.start_page = start_page;
  options.releases_dir = releases;
  options.hold_manifest = hold_manifest;
  options.faults = faults;
  if (!quiet) {
    options.log = [](const std::string& line) {
      // Keeps lines from different threads whole; std::endl flushes, so a reader on a pipe sees
      // each line at once.
      std::lock_guard lock(out_mutex);
      std::cout << line << std::endl;
    };
  }
  auto server = quenlo::demo::DemoServer::start(std::move(options));
  if (!server) {
    std::cerr << "quenlo-demo: " << server.error() << "\n";
    return 1;
  }
  {
    // Requests may already be logging here. The block ends the lock before sigwait, or every
    // logging thread would hang until shutdown.
    std::lock_guard lock(out_mutex);
    // Asks the server for its port, since with --port 0 the requested number is not the one in
    // use. Printed even with --quiet.
    std::cout << "quenlo-demo: serving https://localhost:" << (*server)->port() << "/"
              << ((*server)->serves_ipv6() ? " (IPv4 and IPv6 loopback)" : " (IPv4 loopback)")
              << std::endl;
  }

  int received = 0;
  // Holds the main thread until one of the three signals arrives; whichever it is, the shutdown is
  // the same.
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
