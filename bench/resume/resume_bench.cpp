// Resumed-download benchmark: a package of pseudo-random bytes (50 MiB unless told), signed
// with the development key by the real minisign tool, served by the demo service on
// loopback over HTTPS. Each round downloads it whole into an empty folder (as a run that
// starts over does), and then once more after a run cut at half (the fault kit's
// truncate=50%), as the next run after an interruption does: it asks for the rest, hashes
// the kept half from the file, and verifies the whole. Both ways are timed, at the speed of
// loopback and over a link the fault kit limits (drip=N bytes per second).
//
//   quenlo-resume-bench [--mib 50] [--rounds 5] [--link-mib-per-s 10]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_files.h"
#include "support/base64.h"
#include "tools/demo/demo_server.h"
#include "update/download.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "resume bench: " << message << "\n";
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 50, rounds = 5;
  uint64_t link = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--link-mib-per-s" && i + 1 < argc) {
      link = static_cast<uint64_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      std::cerr << "usage: quenlo-resume-bench [--mib 50] [--rounds 5] [--link-mib-per-s 10]\n";
      return 2;
    }
  }
  const quenlo::bench::BenchFolder work("quenlo-resume-bench");
  if (work.path().empty()) die("no temporary folder");
  const fs::path& root = work.path();
  fs::create_directories(root / "pages");
  std::ofstream(root / "pages" / "index.html") << "<p>bench</p>";
  fs::create_directories(root / "releases");
  std::ofstream(root / "releases" / "latest.json") << "{}";
  const fs::path package = root / "releases" / "quenlo-1.3.0.tar.gz";
  {
    std::mt19937_64 random(1);
    quenlo::bench::write_random_file(package, static_cast<uintmax_t>(mib) << 20, random);
  }
  const fs::path keys = fs::path(QUENLO_SOURCE_DIR) / "tools/dev-keys";
  const std::string sign = "minisign -S -s '" + (keys / "quenlo-dev.key").string() + "' -m '" +
                           package.string() + "' -t 'version:1.3.0' >/dev/null";
  if (std::system(sign.c_str()) != 0) die("minisign failed");

  auto cert = demo::make_self_signed("localhost");
  if (!cert) die(cert.error());
  demo::ServerOptions options;
  options.cert = *cert;
  options.pages_dir = root / "pages";
  options.releases_dir = root / "releases";
  auto server = demo::DemoServer::start(options);
  if (!server) die(server.error());

  update::AvailableUpdate u;
  u.version = *semver::parse("1.3.0");
  u.current_version = *semver::parse("1.2.0");
  u.download_url = *url::parse("https://localhost:" + std::to_string((*server)->port()) +
                               "/releases/" + package.filename().string());
  u.signature = base64::encode(read_all(package.string() + ".minisig"));
  u.pubkey = base64::encode(read_all(keys / "quenlo-dev.pub"));
  u.request_options.no_proxy = true;
  u.request_options.trusted_pem = cert->cert_pem;
  u.request_options.trusted_pem_host = "localhost";
  const fs::path folder = root / "cache";

  auto faults = [](std::vector<std::string> specs) {
    demo::Faults f;
    for (const auto& s : specs) {
      if (!demo::add_fault(f, s)) die("bad fault " + s);
    }
    return f;
  };
  // One download; the bytes that arrived and the milliseconds it took.
  auto timed = [&](bool expect_success) {
    uint64_t received = 0;
    const auto start = Clock::now();
    auto got = update::download_package_resumable(
        u, folder, [&](size_t n, std::optional<uint64_t>) { received += n; }, [] {});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (got.has_value() != expect_success)
      die(got ? "a cut download succeeded" : "download failed: " + got.error().message);
    return std::pair{received, ms};
  };

  std::printf("resumed download of a %d MiB package cut at half, %d rounds; load %s\n\n", mib,
              rounds, load_average().c_str());
  std::printf("%-22s %12s %12s %12s %12s %8s\n", "link", "whole MiB", "whole ms", "resumed MiB",
              "resumed ms", "saved");
  for (const uint64_t rate : {uint64_t{0}, link << 20}) {
    std::vector<std::string> base;
    if (rate > 0) base.push_back("drip=" + std::to_string(rate));
    std::vector<double> whole_ms, resumed_ms;
    uint64_t whole_bytes = 0, resumed_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      (*server)->set_faults(faults(base));
      update::forget_download(folder);
      auto [bytes, ms] = timed(true);
      whole_bytes = bytes;
      whole_ms.push_back(ms);
      update::forget_download(folder);
      auto cut = base;
      cut.push_back("truncate=50%");
      (*server)->set_faults(faults(cut));
      (void)timed(false);
      (*server)->set_faults(faults(base));
      auto [rest, rest_ms] = timed(true);
      resumed_bytes = rest;
      resumed_ms.push_back(rest_ms);
    }
    const std::string name = rate == 0 ? "loopback" : std::to_string(link) + " MiB/s (drip)";
    std::printf("%-22s %12.1f %12.0f %12.1f %12.0f %7.0f%%\n", name.c_str(),
                static_cast<double>(whole_bytes) / (1 << 20), median(whole_ms),
                static_cast<double>(resumed_bytes) / (1 << 20), median(resumed_ms),
                100.0 * (1.0 - median(resumed_ms) / median(whole_ms)));
  }
  std::printf("\nload after: %s\n", load_average().c_str());
  return 0;
}
