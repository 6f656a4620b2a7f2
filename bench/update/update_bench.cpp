// Update benchmark: the whole self-update of a bundle of about 50 MiB, from the update
// check to the "Update ready" prompt on screen, against the sum of its floors measured in
// the same run (curl downloading the package from the same service, `minisign -V`,
// `tar -xzf`). Target: at most 1.2 times that sum. While the update runs, a frame probe in
// the page (tools/demo/pages/test/update_bench.html) records every gap between animation
// frames; the longest one is the program's longest stall. Target: under 50 ms.
// The installation also makes the new tree durable before it swaps it in, which `tar -xzf`
// does not: a second sum with `tar -xzf` followed by `sync -f` on the same file system
// stands beside the first, and its ratio is printed as well.
//
//   quenlo-update-bench [--mib 50] [--rounds 3] [--verbose] [--json FILE] [--strace FILE]
//
// Each round installs the 1.2.0 bundle afresh, starts the program on the probe page with
// the demo service holding the release manifest back, measures the floors while the
// program waits, and then releases the manifest: the clock runs from that release to the
// prompt's window appearing (polled every 10 ms).
// --verbose lists every frame gap of each update. The first round also stops the program for 200 ms
// (SIGSTOP) to show that the probe sees a stall of the program's process.
// --strace FILE attaches `strace -f -tt -T` to the program for the last round's update and
// prints that round's release and prompt times on the same clock, for a timeline of one
// update (the tracing slows the traced update: that round's figures are not comparable).
#include <quenlo/build_config.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_files.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::e2e;
using Clock = std::chrono::steady_clock;

double unix_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& message) {
  std::cerr << "update bench: " << message << "\n";
  std::exit(1);
}

void run_or_die(const std::vector<std::string>& argv, Ms timeout = 120s) {
  auto r = run_command(argv, {}, timeout);
  if (!r || r->status != 0) die(argv.front() + " failed: " + (r ? r->err : r.error()));
}

// Wall-clock milliseconds of a command, best of `runs`; `before` runs ahead of each.
double best_ms(const std::vector<std::string>& argv, int runs,
               const std::function<void()>& before = {}) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    auto start = Clock::now();
    run_or_die(argv);
    best = std::min(best, since_ms(start));
  }
  return best;
}

// A bundle: the stripped program, its marker for `version`, and resource files of
// pseudo-random bytes (which no compression shrinks) up to `mib` MiB in all.
void make_bundle(const fs::path& dir, const fs::path& program, const std::string& version, int mib,
                 uint64_t seed) {
  fs::create_directories(dir / "resources");
  struct utsname names {};
  if (::uname(&names) != 0) die("uname failed");
  std::ofstream(dir / "quenlo-bundle.json")
      << nlohmann::json({{"id", "com.quenlo.desktop"},
                         {"version", version},
                         {"platform", std::string("linux-") + names.machine},
                         {"updates", "self"}})
             .dump(2)
      << "\n";
  run_or_die({"strip", "--strip-debug", "-o", (dir / "quenlo").string(), program.string()});
  // The update fetcher the program starts (one build serves every version).
  run_or_die({"strip", "--strip-debug", "-o", (dir / "quenlo-fetch").string(),
              (binary_dir() / "bin" / "quenlo-fetch").string()});
  const auto total = static_cast<uintmax_t>(mib) << 20;
  uintmax_t size = fs::file_size(dir / "quenlo") + fs::file_size(dir / "quenlo-fetch");
  std::mt19937_64 random(seed);
  for (int n = 0; size < total; ++n) {
    const uintmax_t bytes = std::min<uintmax_t>(total - size, 4u << 20);
    quenlo::bench::write_random_file(dir / "resources" / ("blob-" + std::to_string(n) + ".bin"),
                                     bytes, random);
    size += bytes;
  }
}

// The probe's gaps that overlap [from_ms, to_ms].
double longest_gap(const nlohmann::json& report, double from_ms, double to_ms) {
  double longest = 0;
  if (!report.is_object() || !report["gaps"].is_array()) return -1;
  for (const auto& g : report["gaps"]) {
    const double end = g.value("end_ms", 0.0);
    const double gap = g.value("gap_ms", 0.0);
    if (end >= from_ms && end - gap <= to_ms) longest = std::max(longest, gap);
  }
  return longest;
}

// The probe's gaps so far: the page answers each "probe-ask" with a "raf" report.
nlohmann::json probe(DemoService& demo) {
  auto before = demo.peek("raf");
  const int count = before ? before->count : 0;
  if (!demo.control("POST", "/report/probe-ask")) return {};
  auto answer = demo.report("raf", 10s, count);
  return answer ? answer->json() : nlohmann::json();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int run(int argc, char** argv) {
  int mib = 50;
  int rounds = 3;
  std::string json_path;
  std::string strace_path;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg == "--strace" && i + 1 < argc) {
      strace_path = argv[++i];
    } else {
      std::cerr << "usage: quenlo-update-bench [--mib 50] [--rounds 3] [--verbose] [--json FILE] "
                   "[--strace FILE]\n";
      return 2;
    }
  }

  const fs::path installed_program = binary_dir() / "bin" / "quenlo";
  const fs::path next_program = binary_dir() / "next-version" / "quenlo";
  for (const auto& p : {installed_program, next_program}) {
    if (!fs::exists(p)) die(p.string() + " is not built");
  }
  const quenlo::bench::BenchFolder work("quenlo-update-bench");
  if (work.path().empty()) die("no temporary folder");
  const fs::path& root = work.path();

  make_bundle(root / "next" / "Quenlo", next_program, QUENLO_NEXT_VERSION, mib, 2);
  // The program as built is 1.2.0, the version the service sees it ask as.
  make_bundle(root / "pristine" / "Quenlo", installed_program, "1.2.0", mib, 1);
  fs::create_directories(root / "releases");

  const fs::path logs = binary_dir() / "bench-artifacts" / "update";
  fs::create_directories(logs);
  auto display = Display::start({}, logs);
  if (!display) die(display.error());
  DemoOptions demo_options;
  demo_options.start_page = "test/update_bench.html";
  demo_options.releases_dir = root / "releases";
  demo_options.extra_args = {"--hold-manifest"};
  auto demo = DemoService::start(demo_options, logs / "demo.log");
  if (!demo) die(demo.error());
  auto home = PrivateHome::create();
  if (!home) die(home.error());

  run_or_die({QUENLO_RELEASE_BIN, "package", "--bundle", (root / "next" / "Quenlo").string(),
              "--key", (fs::path(QUENLO_SOURCE_DIR) / "tools/dev-keys/quenlo-dev.key").string(),
              "--version", QUENLO_NEXT_VERSION, "--base-url", (*demo)->base_url() + "/releases",
              "--out", (root / "releases").string()});
  fs::path package;
  for (const auto& entry : fs::directory_iterator(root / "releases")) {
    if (entry.path().extension() == ".gz") package = entry.path();
  }
  if (package.empty()) die("no package was made");
  const auto package_mib = static_cast<double>(fs::file_size(package)) / (1 << 20);

  // The floors, each the best of three, measured in every round while the program waits
  // for the manifest on its page: the same machine, with the same processes running.
  const fs::path cert = root / "cert.pem";
  std::ofstream(cert) << quenlo::build::kDevCertPem;
  const fs::path fetched = root / "floor" / "package.tar.gz";
  const fs::path unpacked = root / "floor" / "unpacked";
  fs::create_directories(root / "floor");
  struct Floors {
    double curl_ms = 0, minisign_ms = 0, tar_ms = 0, tar_sync_ms = 0;
    double sum() const { return curl_ms + minisign_ms + tar_ms; }
    double sum_with_flush() const { return curl_ms + minisign_ms + tar_sync_ms; }
  };
  auto measure_floors = [&] {
    Floors f;
    f.curl_ms = best_ms({"curl", "-sS", "--fail", "--cacert", cert.string(), "-o", fetched.string(),
                         (*demo)->base_url() + "/releases/" + package.filename().string()},
                        3);
    f.minisign_ms =
        best_ms({"minisign", "-V", "-q", "-p",
                 (fs::path(QUENLO_SOURCE_DIR) / "tools/dev-keys/quenlo-dev.pub").string(), "-m",
                 fetched.string(), "-x", package.string() + ".minisig"},
                3);
    const auto fresh_folder = [&] {
      fs::remove_all(unpacked);
      fs::create_directories(unpacked);
    };
    f.tar_ms = best_ms({"tar", "-xzf", fetched.string(), "-C", unpacked.string()}, 3, fresh_folder);
    // The same unpacking made durable: the floor of an installation that flushes.
    f.tar_sync_ms = best_ms({"sh", "-c", "tar -xzf \"$0\" -C \"$1\" && sync -f \"$1\"",
                             fetched.string(), unpacked.string()},
                            3, fresh_folder);
    return f;
  };

  std::vector<double> update_ms;
  std::vector<Floors> floors;
  std::vector<double> ratios;
  std::vector<double> flush_ratios;
  std::vector<double> stall_ms;
  double probe_check_ms = -1;
  const fs::path bundle = root / "apps" / "Quenlo";
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(root / "apps");
    fs::create_directories(root / "apps");
    fs::copy(root / "pristine" / "Quenlo", bundle, fs::copy_options::recursive);
    (*demo)->clear_reports();
    (*demo)->clear_requests();
    if (!(*demo)->control("POST", "/manifest-hold")) die("the demo service does not hold");

    SpawnOptions spawn;
    spawn.argv = {(bundle / "quenlo").string()};
    spawn.env_set = (*home)->env();
    for (auto& e : (*display)->env()) spawn.env_set.push_back(e);
    spawn.env_unset = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
    spawn.stderr_path = logs / ("quenlo-" + std::to_string(round + 1) + ".err");
    auto process = Process::spawn(spawn);
    if (!process) die(process.error());
    if (!(*demo)->report("probe-ready", 60s))
      die("the probe page did not start\n" + process->stderr_text());
    if (!wait_until([&] { return (*demo)->count_requests("GET", "/mac/latest.json") == 1; }, 30s)) {
      die("the program did not check for updates");
    }

    floors.push_back(measure_floors());
    if (round == 0) {
      const double stop_from = unix_ms();
      ::kill(process->pid(), SIGSTOP);
      std::this_thread::sleep_for(200ms);
      ::kill(process->pid(), SIGCONT);
      const double stop_to = unix_ms();
      std::this_thread::sleep_for(300ms);
      probe_check_ms = longest_gap(probe(**demo), stop_from, stop_to);
    }
    std::optional<Process> tracer;
    if (!strace_path.empty() && round + 1 == rounds) {
      SpawnOptions trace;
      trace.argv = {"strace", "-f",        "-tt", "-T",
                    "-o",     strace_path, "-p",  std::to_string(process->pid())};
      trace.stderr_path = logs / "strace.err";
      auto started = Process::spawn(trace);
      if (!started) die(started.error());
      tracer = std::move(*started);
      std::this_thread::sleep_for(1s);  // attached to every thread by then
    }
    std::this_thread::sleep_for(500ms);

    const double start_ms = unix_ms();
    const auto start = Clock::now();
    if (!(*demo)->control("DELETE", "/manifest-hold")) die("the demo service does not release");
    bool shown =
        wait_until([&] { return !(*display)->find_windows("^Update ready$").empty(); }, 120s, 10ms);
    const double took = since_ms(start);
    const double end_ms = unix_ms();
    if (!shown) die("no prompt appeared\n" + process->stderr_text());
    update_ms.push_back(took);
    ratios.push_back(took / floors.back().sum());
    flush_ratios.push_back(took / floors.back().sum_with_flush());
    if (tracer) {
      tracer->terminate();
      const auto clock_text = [](double ms) {
        const auto seconds = static_cast<time_t>(ms / 1000);
        struct tm parts {};
        localtime_r(&seconds, &parts);
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", parts.tm_hour, parts.tm_min,
                      parts.tm_sec, static_cast<int>((ms - seconds * 1000.0) * 1000));
        return std::string(text);
      };
      std::printf("traced round %d: manifest released at %s, prompt seen at %s (%s)\n", round + 1,
                  clock_text(start_ms).c_str(), clock_text(end_ms).c_str(), strace_path.c_str());
    }
    std::this_thread::sleep_for(200ms);
    auto gaps = probe(**demo);
    stall_ms.push_back(longest_gap(gaps, start_ms, end_ms));
    if (verbose && gaps.is_object()) {
      for (const auto& g : gaps["gaps"]) {
        const double end = g.value("end_ms", 0.0) - start_ms;
        const double gap = g.value("gap_ms", 0.0);
        if (end >= 0 && end - gap <= end_ms - start_ms) {
          std::printf("  round %d: %.0f ms gap from %.0f to %.0f ms (prompt at %.0f ms)\n",
                      round + 1, gap, end - gap, end, took);
        }
      }
    }
    process->terminate();
  }

  const double stall = *std::max_element(stall_ms.begin(), stall_ms.end());
  const double ratio = median(ratios);
  std::printf("self-update of a %d MiB bundle (package %.1f MiB), check to prompt, %d rounds\n\n",
              mib, package_mib, rounds);
  std::printf("%6s %8s %12s %8s %10s %10s %10s %7s %12s %12s\n", "round", "curl ms", "minisign ms",
              "tar ms", "floors ms", "update ms", "ratio", "", "tar+sync ms", "flush ratio");
  for (size_t i = 0; i < update_ms.size(); ++i) {
    std::printf("%6zu %8.0f %12.0f %8.0f %10.0f %10.0f %7.2f %10s %12.0f %12.2f\n", i + 1,
                floors[i].curl_ms, floors[i].minisign_ms, floors[i].tar_ms, floors[i].sum(),
                update_ms[i], ratios[i], "", floors[i].tar_sync_ms, flush_ratios[i]);
  }
  std::vector<double> sums;
  sums.reserve(floors.size());
  for (const auto& f : floors) sums.push_back(f.sum());
  std::printf(
      "median ratio %.2f (target at most 1.2: %s); fastest update %.0f ms against the lowest "
      "floors "
      "%.0f ms: %.2f\n",
      ratio, ratio <= 1.2 ? "met" : "NOT MET",
      *std::min_element(update_ms.begin(), update_ms.end()),
      *std::min_element(sums.begin(), sums.end()),
      *std::min_element(update_ms.begin(), update_ms.end()) /
          *std::min_element(sums.begin(), sums.end()));
  std::printf(
      "with the flush in the floors (curl + minisign -V + tar -xzf + sync -f): median ratio "
      "%.2f\n",
      median(flush_ratios));
  std::printf("longest frame gap during each update:");
  for (double s : stall_ms) std::printf(" %.0f ms", s);
  std::printf("  (target below 50 ms: %s)\n", stall < 50 ? "met" : "NOT MET");
  std::printf("probe check: a 200 ms SIGSTOP of the program showed as a %.0f ms gap\n",
              probe_check_ms);

  if (!json_path.empty()) {
    nlohmann::json out = {{"mib", mib},
                          {"package_mib", package_mib},
                          {"update_ms", update_ms},
                          {"ratios", ratios},
                          {"flush_ratios", flush_ratios},
                          {"stall_ms", stall_ms},
                          {"probe_check_ms", probe_check_ms},
                          {"floors", nlohmann::json::array()}};
    for (const auto& f : floors) {
      out["floors"].push_back({{"curl_ms", f.curl_ms},
                               {"minisign_ms", f.minisign_ms},
                               {"tar_ms", f.tar_ms},
                               {"tar_sync_ms", f.tar_sync_ms}});
    }
    std::ofstream(json_path) << out.dump(2);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "update bench: " << e.what() << "\n";
    return 1;
  }
}
