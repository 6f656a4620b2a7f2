// Bridge round-trip benchmark: Quenlo's bridge against the bare transport it rides on,
// measured the same way in one run. Both programs show
// tools/demo/pages/test/bridge_bench.html from the demo service under the end-to-end
// harness's display:
// - the real program, whose page calls the bridge over the "ipc" scheme: a refused call
//   and an allowed call with no effect;
// - quenlo-bare-scheme (bench/bridge/bare_scheme.cpp), the floor: one WebKit web view
//   with the "ipc" scheme and a handler that answers at once, whose page sends the same
//   request straight to the scheme and reads the answer.
// The page reports the median, 99th percentile and mean of sequential calls (timed in
// batches: the engine's clock moves in 1 ms steps) and the rate with 2,000 calls in
// flight. The two programs take turns, each round in the other order, each launch with
// a fresh home folder; the ratios of the medians over the rounds are the figures.
// Targets: a bridge call's round trip at most 1.1 times the bare transport's (median
// and mean), and calls in flight at least 0.9 times the bare transport's rate.
//
// After the last round the real program runs once more for the hostile part: 1,000
// calls of 256 KiB with a wrong invoke key (50 in flight at a time); the benchmark reads
// the program's resident memory before and after them: a dropped call must not leave
// its request behind.
//
//   quenlo-bridge-bench [--rounds N] [--no-wrong-key] [--json FILE] [--program PATH]
//
// --program runs another build of the program (an older one, to compare).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::e2e;

// The resident memory of a process, in MiB; -1 when unreadable.
double rss_mib(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One system-wide load figure: the one-minute load average.
double load_average() {
  double load = -1;
  std::istringstream in(read_text("/proc/loadavg"));
  in >> load;
  return load;
}

struct Launch {
  Process process;
  std::unique_ptr<PrivateHome> home;
};

Result<Launch> launch(const fs::path& program, Display& display, DemoService& demo,
                      const fs::path& err) {
  auto home = PrivateHome::create();
  if (!home) return tl::unexpected(home.error());
  demo.clear_reports();
  SpawnOptions spawn;
  spawn.argv = {program.string()};
  spawn.env_set = (*home)->env();
  for (auto& e : display.env()) spawn.env_set.push_back(e);
  spawn.env_unset = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
  spawn.stderr_path = err;
  auto process = Process::spawn(spawn);
  if (!process) return tl::unexpected(process.error());
  if (!demo.report("loaded", 90s)) {
    process->terminate();
    return tl::unexpected("the page did not load in " + program.filename().string() + "\n" +
                          process->stderr_text());
  }
  return Launch{std::move(*process), std::move(*home)};
}

// Launches `program`, waits for the page's figures and stops the program.
Result<nlohmann::json> one_run(const fs::path& program, Display& display, DemoService& demo,
                               const fs::path& err) {
  auto run = launch(program, display, demo, err);
  if (!run) return tl::unexpected(run.error());
  nlohmann::json result = demo.report_json("bridge-bench", 300s);
  run->process.terminate();
  if (!result.is_object()) {
    return tl::unexpected("no result from " + program.filename().string() + "\n" +
                          run->process.stderr_text());
  }
  return result;
}

struct Series {
  std::vector<double> median_ms, p99_ms, mean_ms, in_flight;
  nlohmann::json answer;
  void add(const nlohmann::json& r) {
    median_ms.push_back(r["median_ms"].get<double>());
    p99_ms.push_back(r["p99_ms"].get<double>());
    mean_ms.push_back(r["mean_ms"].get<double>());
    in_flight.push_back(r["parallel_calls_per_s"].get<double>());
    answer = r["answer"];
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string json_path;
  fs::path program = binary_dir() / "bin" / "quenlo";
  const fs::path bare = binary_dir() / "bin" / "quenlo-bare-scheme";
  int rounds = 3;
  bool wrong_key = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-wrong-key") {
      wrong_key = false;
    } else {
      std::cerr << "usage: quenlo-bridge-bench [--rounds N] [--no-wrong-key] [--json FILE] "
                   "[--program PATH]\n";
      return 2;
    }
  }

  for (const auto& needed : {program, bare}) {
    if (!fs::exists(needed)) {
      std::cerr << "bridge bench: " << needed << " is not built\n";
      return 1;
    }
  }
  const fs::path logs = binary_dir() / "bench-artifacts" / "bridge";
  fs::create_directories(logs);
  auto display = Display::start({}, logs);
  if (!display) {
    std::cerr << "bridge bench: " << display.error() << "\n";
    return 1;
  }
  DemoOptions demo_options;
  demo_options.start_page = "test/bridge_bench.html";
  auto demo = DemoService::start(demo_options, logs / "demo.log");
  if (!demo) {
    std::cerr << "bridge bench: " << demo.error() << "\n";
    return 1;
  }

  nlohmann::json json_out;
  json_out["rounds"] = nlohmann::json::array();
  Series floor_series, refused, allowed;
  std::vector<double> loads;
  for (int round = 0; round < rounds; ++round) {
    loads.push_back(load_average());
    nlohmann::json bare_result, quenlo_result;
    // Each round in the other order, so that neither program always runs first.
    for (int turn = 0; turn < 2; ++turn) {
      const bool bare_turn = (turn == 0) == (round % 2 == 0);
      auto result = one_run(bare_turn ? bare : program, **display, **demo,
                            logs / (bare_turn ? "bare.err" : "quenlo.err"));
      if (!result) {
        std::cerr << "bridge bench: " << result.error() << "\n";
        return 1;
      }
      (bare_turn ? bare_result : quenlo_result) = std::move(*result);
    }
    if (!bare_result.contains("bare") || !quenlo_result.contains("refused") ||
        !quenlo_result.contains("allowed")) {
      std::cerr << "bridge bench: a page reported the wrong figures (is the bridge there?)\n";
      return 1;
    }
    floor_series.add(bare_result["bare"]);
    refused.add(quenlo_result["refused"]);
    allowed.add(quenlo_result["allowed"]);
    std::printf("round %d (load %.2f): bare %.3f ms, refused %.3f ms, allowed %.3f ms (medians)\n",
                round + 1, loads.back(), bare_result["bare"]["median_ms"].get<double>(),
                quenlo_result["refused"]["median_ms"].get<double>(),
                quenlo_result["allowed"]["median_ms"].get<double>());
    json_out["rounds"].push_back(
        {{"load", loads.back()}, {"bare", bare_result}, {"quenlo", quenlo_result}});
  }

  std::printf("\nround trips over the ipc scheme, page to native and back; medians of %d rounds\n\n",
              rounds);
  std::printf("%-8s %10s %10s %10s %14s  %s\n", "call", "median ms", "p99 ms", "mean ms",
              "in flight /s", "answer");
  const auto row = [](const char* name, const Series& s) {
    std::printf("%-8s %10.3f %10.3f %10.3f %14.0f  %s\n", name, median(s.median_ms),
                median(s.p99_ms), median(s.mean_ms), median(s.in_flight), s.answer.dump().c_str());
  };
  row("bare", floor_series);
  row("refused", refused);
  row("allowed", allowed);

  bool met = true;
  std::printf("\n%-8s %16s %16s %20s\n", "call", "median / bare", "mean / bare",
              "in flight / bare");
  for (const auto& [name, s] : {std::pair<const char*, const Series*>{"refused", &refused},
                                {"allowed", &allowed}}) {
    const double by_median = median(s->median_ms) / median(floor_series.median_ms);
    const double by_mean = median(s->mean_ms) / median(floor_series.mean_ms);
    const double in_flight = median(s->in_flight) / median(floor_series.in_flight);
    met = met && by_median <= 1.1 && by_mean <= 1.1 && in_flight >= 0.9;
    std::printf("%-8s %16.3f %16.3f %20.3f\n", name, by_median, by_mean, in_flight);
    json_out["ratios"][name] = {
        {"median", by_median}, {"mean", by_mean}, {"in_flight", in_flight}};
  }
  std::printf("\nload average (1 min) at the start of each round:");
  for (const double load : loads) std::printf(" %.2f", load);
  std::printf("\ntarget: round trip at most 1.1x the bare transport's, calls in flight at least "
              "0.9x: %s\n",
              met ? "met" : "NOT MET");

  if (wrong_key) {
    auto run = launch(program, **display, **demo, logs / "quenlo.err");
    if (!run) {
      std::cerr << "bridge bench: " << run.error() << "\n";
      return 1;
    }
    double before = -1, after = -1, settled = -1;
    nlohmann::json wrong;
    if ((*demo)->report("wrong-key-start", 300s)) {
      before = rss_mib(run->process.pid());
      wrong = (*demo)->report_json("wrong-key", 300s);
      after = rss_mib(run->process.pid());
      std::this_thread::sleep_for(std::chrono::seconds(5));
      settled = rss_mib(run->process.pid());
    }
    run->process.terminate();
    if (!wrong.is_object()) wrong = nlohmann::json::object();
    json_out["wrong_key"] = {{"page", wrong},
                             {"rss_before_mib", before},
                             {"rss_after_mib", after},
                             {"rss_5s_later_mib", settled}};
    std::printf(
        "\n1,000 wrong-key calls of 256 KiB: %s answered (dropped) of %s, in %.0f ms\n"
        "program RSS: %.1f MiB before, %.1f MiB just after (%+.1f), %.1f MiB 5 s later (%+.1f)\n",
        wrong.value("answered", nlohmann::json(-1)).dump().c_str(),
        wrong.value("sent", nlohmann::json(-1)).dump().c_str(), wrong.value("ms", -1.0), before,
        after, after - before, settled, settled - before);
  }
  if (!json_path.empty()) std::ofstream(json_path) << json_out.dump(2);
  return 0;
}
