// Bridge round-trip benchmark: the real program shows tools/demo/pages/test/bridge_bench.html,
// which calls the bridge over the "ipc" scheme (a refused call and an allowed call with no
// effect) and reports median and 99th-percentile latency per call and calls per second,
// sequential and with many calls in flight. Targets: median below 1 ms, at least 2,000
// calls per second. Then the page sends 1,000 calls of 256 KiB with a wrong invoke key
// (50 in flight at a time) and the benchmark reports the program's resident memory
// before and after them: a dropped call must not leave its request behind.
//
//   quenlo-bridge-bench [--json FILE] [--program PATH]
//
// The page takes 300 samples of 10 sequential calls and then 2,000 calls in flight, per
// call kind. --program runs another build of the program (an older one, to compare).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  std::string json_path;
  fs::path program = binary_dir() / "bin" / "quenlo";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::cerr << "usage: quenlo-bridge-bench [--json FILE] [--program PATH]\n";
      return 2;
    }
  }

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
  nlohmann::json result = (*demo)->report_json("bridge-bench", 300s);
  if (result.is_null()) {
    process->terminate();
    std::cerr << "bridge bench: no result\n" << process->stderr_text();
    return 1;
  }
  double before = -1, after = -1, settled = -1;
  nlohmann::json wrong;
  if ((*demo)->report("wrong-key-start", 60s)) {
    before = rss_mib(process->pid());
    wrong = (*demo)->report_json("wrong-key", 300s);
    after = rss_mib(process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    settled = rss_mib(process->pid());
  }
  process->terminate();
  if (!wrong.is_object()) wrong = nlohmann::json::object();
  result["wrong_key"] = {{"page", wrong},
                         {"rss_before_mib", before},
                         {"rss_after_mib", after},
                         {"rss_5s_later_mib", settled}};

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
  std::printf(
      "\n1,000 wrong-key calls of 256 KiB: %s answered (dropped) of %s, in %.0f ms\n"
      "program RSS: %.1f MiB before, %.1f MiB just after (%+.1f), %.1f MiB 5 s later (%+.1f)\n",
      wrong.value("answered", nlohmann::json(-1)).dump().c_str(),
      wrong.value("sent", nlohmann::json(-1)).dump().c_str(), wrong.value("ms", -1.0), before,
      after, after - before, settled, settled - before);
  if (!json_path.empty()) std::ofstream(json_path) << result.dump(2);
  return 0;
}
