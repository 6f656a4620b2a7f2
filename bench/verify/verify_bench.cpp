// Verification benchmark. Makes a package of pseudo-random bytes (256 MiB by default),
// signs it with the real minisign (prehashed "ED"), then
//  1. times verify_package on it in this process against `minisign -V` on the same file
//     (best of three runs each, wall-clock);
//  2. downloads it with download_package over HTTPS on loopback in a fresh child process
//     and reports that process's peak resident memory against the package size.
// The server and the downloader are separate processes so each peak is its own.
//
// quenlo-verify-bench [--mib N] [--dir FOLDER]
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.h"
#include "support/testing.h"
#include "update/download.h"
#include "update/verify.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// --serve CERT KEY FILE PORTFILE: serves FILE at /pkg, streamed from disk.
int serve(const std::string& cert, const std::string& key, const std::string& file,
          const std::string& port_file) {
  httplib::SSLServer server(cert.c_str(), key.c_str());
  const size_t size = fs::file_size(file);
  server.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream",
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<size_t>(length, 1 << 20));
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                               return true;
                             });
  });
  server.Get("/quit", [&](const httplib::Request&, httplib::Response&) { server.stop(); });
  int port = server.bind_to_any_port("127.0.0.1");
  quenlo::testing::write_file(port_file, std::to_string(port));
  server.listen_after_bind();
  return 0;
}

// --download URL CERTFILE SIGFILE PUBFILE: one download_package; prints the peak RSS.
int download(const std::string& url, const std::string& cert, const std::string& sig,
             const std::string& pub) {
  quenlo::update::AvailableUpdate u;
  u.version = *quenlo::semver::parse("1.3.0");
  u.download_url = *quenlo::url::parse(url);
  u.signature = quenlo::base64::encode(quenlo::testing::read_file(sig));
  u.pubkey = quenlo::base64::encode(quenlo::testing::read_file(pub));
  u.request_options.trusted_pem = quenlo::testing::read_file(cert);
  u.request_options.no_proxy = true;
  const long before = peak_rss_kib();
  auto t0 = Clock::now();
  auto bytes = quenlo::update::download_package(u, nullptr, nullptr);
  const double took = seconds_since(t0);
  if (!bytes) {
    std::fprintf(stderr, "download failed: %s\n", bytes.error().message.c_str());
    return 1;
  }
  std::printf("%ld %ld %zu %.3f\n", before, peak_rss_kib(), bytes->size(), took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--serve") return serve(args[1], args[2], args[3], args[4]);
  if (args.size() == 5 && args[0] == "--download")
    return download(args[1], args[2], args[3], args[4]);

  size_t mib = 256;
  fs::path dir_arg;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--mib") mib = std::stoul(args[i + 1]);
    if (args[i] == "--dir") dir_arg = args[i + 1];
  }
  quenlo::testing::TempDir temp;
  const fs::path dir = dir_arg.empty() ? temp.path() : dir_arg;
  const fs::path pkg = dir / "package.tar.gz";
  const uint64_t size = uint64_t{mib} << 20;
  {
    std::ofstream out(pkg, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto gen = quenlo::testing::run(
      {"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()},
      dir);
  auto sig =
      quenlo::testing::run({"minisign", "-S", "-s", (dir / "k.key").string(), "-m", pkg.string(),
                            "-t", "timestamp:0\tfile:package.tar.gz\tversion:1.3.0"},
                           dir);
  if (gen.exit_code != 0 || sig.exit_code != 0) {
    std::fprintf(stderr, "minisign failed: %s%s\n", gen.err.c_str(), sig.err.c_str());
    return 1;
  }
  const fs::path sig_file = pkg.string() + ".minisig";

  // 1. Download peak memory, first, in processes that never held the package.
  auto cert = quenlo::testing::make_test_cert(dir);
  const fs::path port_file = dir / "port";
  pid_t server = spawn({self_path(), "--serve", cert.cert_file.string(), cert.key_file.string(),
                        pkg.string(), port_file.string()});
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fs::exists(port_file)) port = quenlo::testing::read_file(port_file);
  }
  auto dl =
      quenlo::testing::run({self_path(), "--download", "https://localhost:" + port + "/pkg",
                            cert.cert_file.string(), sig_file.string(), (dir / "k.pub").string()},
                           dir);
  httplib::SSLClient quit("localhost", std::stoi(port));
  quit.enable_server_certificate_verification(false);
  quit.Get("/quit");
  wait_for(server);
  if (dl.exit_code != 0) {
    std::fprintf(stderr, "%s", dl.err.c_str());
    return 1;
  }
  long before_kib = 0, peak_kib = 0;
  size_t got = 0;
  double dl_seconds = 0;
  std::sscanf(dl.out.c_str(), "%ld %ld %zu %lf", &before_kib, &peak_kib, &got, &dl_seconds);

  // 2. Verification: minisign -V against verify_package, best of three.
  double minisign_best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto r = quenlo::testing::run(
        {"minisign", "-V", "-q", "-p", (dir / "k.pub").string(), "-m", pkg.string()}, dir);
    double s = seconds_since(t0);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "minisign -V failed: %s\n", r.err.c_str());
      return 1;
    }
    minisign_best = std::min(minisign_best, s);
  }
  const std::string bytes = quenlo::testing::read_file(pkg);
  quenlo::update::AvailableUpdate u;
  u.version = *quenlo::semver::parse("1.3.0");
  u.signature = quenlo::base64::encode(quenlo::testing::read_file(sig_file));
  u.pubkey = quenlo::base64::encode(quenlo::testing::read_file(dir / "k.pub"));
  double ours_best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto r = quenlo::update::verify_package(
        u, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    double s = seconds_since(t0);
    if (!r) {
      std::fprintf(stderr, "verify_package failed: %s\n", r.error().message.c_str());
      return 1;
    }
    ours_best = std::min(ours_best, s);
  }

  const double package_mib = static_cast<double>(size) / (1 << 20);
  const double growth_mib = static_cast<double>(peak_kib - before_kib) / 1024;
  const bool memory_ok = static_cast<double>(peak_kib) / 1024 <= package_mib + 64;
  std::printf("package: %.0f MiB, signed \"ED\" by minisign\n", package_mib);
  std::printf("verify_package (in memory):  %.3f s  (%.0f MiB/s)\n", ours_best,
              package_mib / ours_best);
  std::printf("minisign -V (reads the file): %.3f s  (%.0f MiB/s)\n", minisign_best,
              package_mib / minisign_best);
  std::printf("download over HTTPS on loopback: %.3f s, %zu bytes\n", dl_seconds, got);
  std::printf("download process peak RSS: %.1f MiB (%.1f MiB before the download, +%.1f MiB)\n",
              static_cast<double>(peak_kib) / 1024, static_cast<double>(before_kib) / 1024,
              growth_mib);
  std::printf("target peak <= package + 64 MiB = %.0f MiB: %s\n", package_mib + 64,
              memory_ok ? "met" : "NOT MET");
  return memory_ok ? 0 : 1;
}
