// Bridge round-trip benchmark: the real program shows tools/demo/pages/test/bridge_bench.html,
// which calls the bridge over the "ipc" scheme (a refused call and an allowed call with no
// effect) and reports median and 99th-percentile latency per call and calls per second,
// sequential and with many calls in flight. Targets: median below 1 ms, at least 2,000
// calls per second.
//
//   quenlo-bridge-bench [--json FILE]
//
// The page takes 300 samples of 10 sequential calls and then 2,000 calls in flight, per call kind.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::e2e;

}  // namespace

int main(int argc, char** argv) {
  std::string json_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      std::cerr << "usage: quenlo-bridge-bench [--json FILE]\n";
      return 2;
    }
  }

  const fs::path program = binary_dir() / "bin" / "quenlo";
  if (!fs::exists(program)) {
    std::cerr << "bridge bench: " << program << " is not built\n";
    return 1;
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
  auto home = PrivateHome::create();
  if (!home) {
    std::cerr << "bridge bench: " << home.error() << "\n";
    return 1;
  }

  SpawnOptions spawn;
  spawn.argv = {program.string()};
  spawn.env_set = (*home)->env();
  for (auto& e : (*display)->env()) spawn.env_set.push_back(e);
  spawn.env_unset = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
  spawn.stderr_path = logs / "quenlo.err";
  auto process = Process::spawn(spawn);
  if (!process) {
    std::cerr << "bridge bench: " << process.error() << "\n";
    return 1;
  }
  if (!(*demo)->report("loaded", 60s)) {
    std::cerr << "bridge bench: the page did not load\n" << process->stderr_text();
    return 1;
  }
  const nlohmann::json result = (*demo)->report_json("bridge-bench", 300s);
  process->terminate();
  if (result.is_null()) {
    std::cerr << "bridge bench: no result\n" << process->stderr_text();
    return 1;
  }

  bool met = true;
  std::printf("bridge round trips over the ipc scheme (real program, page to native and back)\n\n");
  std::printf("%-8s %10s %10s %16s %16s  %s\n", "call", "median ms", "p99 ms", "sequential /s",
              "in flight /s", "answer");
  for (const char* name : {"refused", "allowed"}) {
    const auto& r = result[name];
    const double median = r["median_ms"].get<double>();
    const double rate = std::max(r["sequential_calls_per_s"].get<double>(),
                                 r["parallel_calls_per_s"].get<double>());
    met = met && median < 1.0 && rate >= 2000;
    std::printf("%-8s %10.3f %10.3f %16.0f %16.0f  %s\n", name, median, r["p99_ms"].get<double>(),
                r["sequential_calls_per_s"].get<double>(), r["parallel_calls_per_s"].get<double>(),
                r["answer"].dump().c_str());
  }
  std::printf("\ntarget: median below 1 ms and at least 2,000 calls/s: %s\n",
              met ? "met" : "NOT MET");
  if (!json_path.empty()) std::ofstream(json_path) << result.dump(2);
  return 0;
}
