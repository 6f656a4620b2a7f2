// Bridge round-trip benchmark: Quenlo's bridge against the bare transport it rides on,
// measured the same way in one run. Both programs show
// tools/demo/pages/test/bridge_bench.html from the demo service under the end-to-end
// harness's display, side by side:
// - the real program, whose page calls the bridge over the "ipc" scheme: a refused call
//   and an allowed call with no effect;
// - quenlo-bare-scheme (bench/bridge/bare_scheme.cpp), the floor: one WebKit web view
//   with the "ipc" scheme and a handler that answers at once, whose page sends the same
//   request straight to the scheme and reads the answer.
// The benchmark asks the two pages in turn for a block of measurements (each block in
// the other order): the median, 99th percentile and mean of 8,000 sequential calls
// (timed in batches: the engine's clock moves in 1 ms steps) and the rate with 2,000
// calls in flight. Taking turns block by block, both programs see the same machine even
// when other work comes and goes; the figures are the medians over the blocks, and the
// ratios to the floor.
// Targets: a bridge call's round trip at most 1.05 times the bare transport's (median
// and mean), calls in flight at least 0.95 times the bare transport's rate, and CPU per
// call within 1.05 of the floor's in each process.
//
// Then the real program's page sends 1,000 calls of 256 KiB with a wrong invoke key (50
// in flight at a time) and the benchmark reads the program's resident memory before and
// after them: a dropped call must not leave its request behind.
//
// Beside the round trips, the benchmark reads the CPU time each program and its engine
// processes (web, network) spend per call over each block, from /proc: what the
// programs do per call, apart from how long each waits for a core on a shared machine.
// A first block warms both pages up and is not counted.
//
// --soak N runs, in place of the blocks, N rounds of 10,000 sequential calls in each
// program (the allowed call in Quenlo, the bare call in the floor), taking turns, and
// reads the anonymous PSS (Pss_Anon) of each program's web process before the first and
// after every round: what each call leaves behind in the page's process. Target: a bridge
// call grows it no more than a call of the bare transport.
//
//   quenlo-bridge-bench [--blocks N | --soak N] [--no-wrong-key] [--json FILE]
//                       [--program PATH | --diagnose SETUP] [--floor-script]
//
// --blocks: blocks per program (default 9). --program runs another build of the program
// (an older one, to compare). The rest splits the gap between the two programs:
// --floor-script gives the floor Quenlo's bridge script too, so that its page also times
// bridge calls ("bridged") on the bare transport, and times both kinds of call against a
// fetch() that answers at once (the page's own cost); --diagnose runs, in Quenlo's place,
// the floor with the bridge script and the parts of Quenlo's web view named in SETUP
// ("context", "scripts"; see bare_scheme.cpp).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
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

// CPU time (user and system) of a program and of every process below it (the engine's
// web and network processes), in ms, by kind: "ui" for the program itself, "web",
// "network" and "other".
std::map<std::string, double> tree_cpu_ms(pid_t root) {
  struct Entry {
    pid_t parent = 0;
    std::string name;
    double ms = 0;
  };
  std::map<pid_t, Entry> all;
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(dir.path() / "stat");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field && fields.size() < 13) fields.push_back(field);
    if (fields.size() < 13) continue;
    // After the name: state, ppid, ..., utime (12th), stime (13th).
    Entry entry;
    entry.parent = std::stoi(fields[1]);
    entry.name = stat.substr(open + 1, close - open - 1);
    entry.ms = (std::stod(fields[11]) + std::stod(fields[12])) * tick_ms;
    all[std::stoi(name)] = entry;
  }
  std::map<std::string, double> out;
  for (const auto& [pid, entry] : all) {
    bool below = pid == root;
    for (pid_t up = entry.parent; !below && up > 1;) {
      below = up == root;
      const auto it = all.find(up);
      up = it == all.end() ? 0 : it->second.parent;
    }
    if (!below) continue;
    const std::string kind = pid == root                                 ? "ui"
                             : entry.name.starts_with("WebKitWebProces") ? "web"
                             : entry.name.starts_with("WebKitNetworkPr") ? "network"
                                                                         : "other";
    out[kind] += entry.ms;
  }
  return out;
}

// The anonymous PSS of the engine's web processes below a program, in MiB.
double web_anon_pss_mib(const Process& process) {
  double total = 0;
  for (pid_t pid : process.tree()) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (!read_text(proc + "/comm").starts_with("WebKitWebProces")) continue;
    std::istringstream rollup(read_text(proc + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss_Anon:", 0) == 0) total += std::stod(line.substr(9)) / 1024.0;
    }
  }
  return total;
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

Result<Launch> launch(const std::vector<std::string>& argv, const std::string& mode,
                      Display& display, DemoService& demo, const fs::path& err,
                      const Env& extra_env = {}) {
  auto home = PrivateHome::create();
  if (!home) return tl::unexpected(home.error());
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env_set = (*home)->env();
  for (auto& e : display.env()) spawn.env_set.push_back(e);
  for (const auto& e : extra_env) spawn.env_set.push_back(e);
  spawn.env_unset = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
  spawn.stderr_path = err;
  auto process = Process::spawn(spawn);
  if (!process) return tl::unexpected(process.error());
  if (!demo.report("ready-" + mode, 90s)) {
    process->terminate();
    return tl::unexpected("the page did not load in " + argv[0] + "\n" + process->stderr_text());
  }
  return Launch{std::move(*process), std::move(*home)};
}

// Asks the page of `mode` for its block number `block` (from 1) and waits for it.
Result<nlohmann::json> one_block(DemoService& demo, const std::string& mode, int block) {
  if (auto sent = demo.control("POST", "/report/go-" + mode); !sent || sent->status != 204) {
    return tl::unexpected("the demo service took no order for " + mode);
  }
  nlohmann::json result = demo.report_json("block-" + mode, 300s, block - 1);
  if (!result.is_object()) return tl::unexpected("no figures from " + mode);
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

// The memory soak (--soak): rounds of 10,000 calls in each program in turn, the web
// processes' anonymous PSS read before the first round and after each.
bool soak(DemoService& demo, Process& quenlo, Process& floor, int rounds,
          const std::string& json_path) {
  constexpr int kCalls = 10000;  // the page's own round (SOAK in bridge_bench.html)
  if (auto ordered = demo.control("POST", "/report/soak-order"); !ordered) {
    std::cerr << "bridge bench: the demo service took no soak order\n";
    return false;
  }
  std::map<std::string, std::vector<double>> mib = {{"quenlo", {web_anon_pss_mib(quenlo)}},
                                                    {"bare", {web_anon_pss_mib(floor)}}};
  std::map<std::string, std::vector<double>> seconds;
  std::map<std::string, std::vector<double>> settled = {{"quenlo", {mib["quenlo"][0]}},
                                                        {"bare", {mib["bare"][0]}}};
  std::vector<double> loads;
  std::printf("soak round 0: web process anon PSS quenlo %.1f MiB, bare %.1f MiB (load %.2f)\n",
              mib["quenlo"][0], mib["bare"][0], load_average());
  for (int round = 1; round <= rounds; ++round) {
    loads.push_back(load_average());
    for (int turn = 0; turn < 2; ++turn) {
      const bool bare_turn = (turn == 0) == (round % 2 == 1);
      const std::string mode = bare_turn ? "bare" : "quenlo";
      if (auto sent = demo.control("POST", "/report/go-" + mode); !sent || sent->status != 204) {
        std::cerr << "bridge bench: the demo service took no order for " << mode << "\n";
        return false;
      }
      const nlohmann::json done = demo.report_json("soak-" + mode, 900s, round - 1);
      if (!done.is_object()) {
        std::cerr << "bridge bench: no soak round from " << mode << "\n"
                  << quenlo.stderr_text() << floor.stderr_text();
        return false;
      }
      mib[mode].push_back(web_anon_pss_mib(bare_turn ? floor : quenlo));
      seconds[mode].push_back(done.value("ms", 0.0) / 1000);
    }
    // Read again once both have had a few idle seconds: what the engine gives back by
    // itself once the calls stop (its collector and allocator run on timers) was not
    // left behind by the calls.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (const char* mode : {"quenlo", "bare"}) {
      settled[mode].push_back(web_anon_pss_mib(std::string(mode) == "bare" ? floor : quenlo));
    }
    std::printf(
        "soak round %d (load %.2f): quenlo %.1f MiB, 5 s later %.1f (%.1f s), bare %.1f MiB, 5 s "
        "later %.1f (%.1f s)\n",
        round, loads.back(), mib["quenlo"].back(), settled["quenlo"].back(),
        seconds["quenlo"].back(), mib["bare"].back(), settled["bare"].back(),
        seconds["bare"].back());
    std::fflush(stdout);
  }
  // Growth per call over all rounds, and from the end of the first round on (the first
  // round also holds the engine's warm-up: compiled code, caches filled once).
  const auto per_call_kib = [&](const std::vector<double>& v, size_t from) {
    return (v.back() - v[from]) * 1024.0 / (static_cast<double>(v.size() - 1 - from) * kCalls);
  };
  nlohmann::json out;
  std::printf(
      "\nweb process growth per call (KiB), read 5 s after each round: all rounds / after the "
      "first (read at once: all / after the first)\n");
  for (const auto& [mode, values] : settled) {
    const double all = per_call_kib(values, 0);
    const double later = values.size() > 2 ? per_call_kib(values, 1) : all;
    const auto& at_once = mib[mode];
    std::printf("%-8s %8.3f / %8.3f   (%8.3f / %8.3f)\n", mode.c_str(), all, later,
                per_call_kib(at_once, 0), at_once.size() > 2 ? per_call_kib(at_once, 1) : 0.0);
    out[mode] = {{"web_anon_mib", at_once},
                 {"web_anon_mib_5s_later", values},
                 {"seconds", seconds[mode]},
                 {"kib_per_call", all},
                 {"kib_per_call_after_first", later}};
  }
  const double quenlo_later = out["quenlo"]["kib_per_call_after_first"].get<double>();
  const double bare_later = out["bare"]["kib_per_call_after_first"].get<double>();
  // A reading moves by about 1.5 MiB with the engine's collections (0.15 KiB per call
  // over one round): growth within that of the floor's, or below zero, counts as none more.
  const bool met = quenlo_later <= std::max(bare_later, 0.0) + 0.15;
  std::printf("target: bridge-call growth no more than the bare transport's: %s\n",
              met ? "met" : "NOT MET");
  out["loads"] = loads;
  out["calls_per_round"] = kCalls;
  if (!json_path.empty()) std::ofstream(json_path) << out.dump(2);
  floor.terminate();
  quenlo.terminate();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path;
  fs::path program = binary_dir() / "bin" / "quenlo";
  const fs::path bare = binary_dir() / "bin" / "quenlo-bare-scheme";
  int blocks = 9;
  int soak_rounds = 0;
  bool wrong_key = true;
  bool floor_script = false;
  std::optional<std::string> diagnose;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--blocks" && i + 1 < argc) {
      blocks = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--soak" && i + 1 < argc) {
      soak_rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--diagnose" && i + 1 < argc) {
      diagnose = argv[++i];
    } else if (arg == "--floor-script") {
      floor_script = true;
    } else if (arg == "--no-wrong-key") {
      wrong_key = false;
    } else {
      std::cerr
          << "usage: quenlo-bridge-bench [--blocks N | --soak N] [--no-wrong-key] [--json FILE] "
             "[--program PATH | --diagnose SETUP] [--floor-script]\n";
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
  // Wide enough for the floor's small window to sit beside Quenlo's.
  Display::Options screen;
  screen.width = 3000;
  auto display = Display::start(screen, logs);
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

  // The floor draws the way Quenlo chooses to on this machine: on the processor where
  // there is no GPU render node.
  bool render_node = false;
  std::error_code no_dri;
  for (const auto& entry : fs::directory_iterator("/dev/dri", no_dri)) {
    render_node = render_node || entry.path().filename().string().starts_with("renderD");
  }
  const bool software = !render_node || std::getenv("QUENLO_SOFTWARE_RENDERING") != nullptr;
  std::printf("drawing path of the floor: %s\n", software ? "software (as Quenlo's)" : "default");
  std::vector<std::string> dressed = {bare.string(), "--bridge-script"};
  if (software) dressed.push_back("--software");
  auto quenlo = diagnose
                    ? launch(dressed, "quenlo", **display, **demo, logs / "quenlo.err",
                             {{"QUENLO_BARE_SETUP", *diagnose}})
                    : launch({program.string()}, "quenlo", **display, **demo, logs / "quenlo.err");
  if (!quenlo) {
    std::cerr << "bridge bench: " << quenlo.error() << "\n";
    return 1;
  }
  std::vector<std::string> floor_argv = {bare.string()};
  if (software) floor_argv.push_back("--software");
  if (floor_script) floor_argv.push_back("--bridge-script");
  for (const std::string& a :
       {(*demo)->base_url() + (floor_script ? "/?mode=bare&js=1" : "/?mode=bare"),
        std::string("1500"), std::string("0")})
    floor_argv.push_back(a);
  auto floor = launch(floor_argv, "bare", **display, **demo, logs / "bare.err");
  if (!floor) {
    std::cerr << "bridge bench: " << floor.error() << "\n";
    return 1;
  }

  if (floor_script) {
    std::printf("page cost against an instant fetch(), µs per call, three rounds of 5,000: %s\n",
                (*demo)->report_json("js-cost", 60s).dump().c_str());
  }
  nlohmann::json json_out;
  json_out["blocks"] = nlohmann::json::array();
  Series floor_series, refused, allowed, raw, bridged;
  std::vector<double> loads;
  // CPU µs per call, by process kind, of each program.
  std::map<std::string, std::vector<double>> cpu_quenlo, cpu_bare;
  // What each program costs while its page only waits for an order: background work that
  // the CPU figures per call below would otherwise count against the calls.
  {
    const auto q0 = tree_cpu_ms(quenlo->process.pid());
    const auto b0 = tree_cpu_ms(floor->process.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto q1 = tree_cpu_ms(quenlo->process.pid());
    const auto b1 = tree_cpu_ms(floor->process.pid());
    std::printf("idle CPU over 10 s (ms): ");
    for (const auto& [kind, ms] : q1)
      std::printf("quenlo %s %.0f  ", kind.c_str(), ms - q0.at(kind));
    for (const auto& [kind, ms] : b1) std::printf("bare %s %.0f  ", kind.c_str(), ms - b0.at(kind));
    std::printf("\n");
  }
  if (soak_rounds > 0) {
    return soak(**demo, quenlo->process, floor->process, soak_rounds, json_path) ? 0 : 1;
  }
  // Block 0 only warms both pages up (the engine compiles the bridge script's functions
  // and the floor's alike over the first thousands of calls); its figures are not kept.
  for (int block = 0; block <= blocks; ++block) {
    const double load = load_average();
    nlohmann::json bare_result, quenlo_result;
    // Each block in the other order, so that neither program always goes first.
    for (int turn = 0; turn < 2; ++turn) {
      const bool bare_turn = (turn == 0) == (block % 2 == 1);
      const pid_t pid = bare_turn ? floor->process.pid() : quenlo->process.pid();
      const auto cpu_before = tree_cpu_ms(pid);
      auto result = one_block(**demo, bare_turn ? "bare" : "quenlo", block + 1);
      const auto cpu_after = tree_cpu_ms(pid);
      if (!result) {
        std::cerr << "bridge bench: " << result.error() << "\n"
                  << quenlo->process.stderr_text() << floor->process.stderr_text();
        return 1;
      }
      if (block == 0) continue;
      double calls = 0;
      for (const auto& [name, figures] : result->items()) calls += figures.value("calls", 0.0);
      nlohmann::json cpu;
      for (const auto& [kind, ms] : cpu_after) {
        const auto before = cpu_before.find(kind);
        const double us =
            (ms - (before == cpu_before.end() ? 0 : before->second)) * 1000 / std::max(calls, 1.0);
        (bare_turn ? cpu_bare : cpu_quenlo)[kind].push_back(us);
        cpu[kind] = us;
      }
      (*result)["cpu_us_per_call"] = cpu;
      (bare_turn ? bare_result : quenlo_result) = std::move(*result);
    }
    if (block == 0) continue;
    loads.push_back(load);
    if (!bare_result.contains("bare") || !quenlo_result.contains("refused") ||
        !quenlo_result.contains("allowed")) {
      std::cerr << "bridge bench: a page reported the wrong figures (is the bridge there?)\n";
      return 1;
    }
    floor_series.add(bare_result["bare"]);
    refused.add(quenlo_result["refused"]);
    allowed.add(quenlo_result["allowed"]);
    if (quenlo_result.contains("raw")) raw.add(quenlo_result["raw"]);
    if (bare_result.contains("bridged")) bridged.add(bare_result["bridged"]);
    std::printf("block %d (load %.2f): bare %.3f ms, refused %.3f ms, allowed %.3f ms (medians)\n",
                block, loads.back(), bare_result["bare"]["median_ms"].get<double>(),
                quenlo_result["refused"]["median_ms"].get<double>(),
                quenlo_result["allowed"]["median_ms"].get<double>());
    std::fflush(stdout);
    json_out["blocks"].push_back(
        {{"load", loads.back()}, {"bare", bare_result}, {"quenlo", quenlo_result}});
  }
  floor->process.terminate();

  std::printf(
      "\nround trips over the ipc scheme, page to native and back; medians of %d blocks\n\n",
      blocks);
  std::printf("%-8s %10s %10s %10s %14s  %s\n", "call", "median ms", "p99 ms", "mean ms",
              "in flight /s", "answer");
  const auto row = [](const char* name, const Series& s) {
    std::printf("%-8s %10.3f %10.3f %10.3f %14.0f  %s\n", name, median(s.median_ms),
                median(s.p99_ms), median(s.mean_ms), median(s.in_flight), s.answer.dump().c_str());
  };
  row("bare", floor_series);
  row("refused", refused);
  row("allowed", allowed);
  if (!raw.median_ms.empty()) row("raw", raw);
  if (!bridged.median_ms.empty()) row("bridged", bridged);

  bool met = true;
  std::printf("\n%-8s %16s %16s %20s\n", "call", "median / bare", "mean / bare",
              "in flight / bare");
  for (const auto& [name, s] :
       {std::pair<const char*, const Series*>{"refused", &refused}, {"allowed", &allowed}}) {
    const double by_median = median(s->median_ms) / median(floor_series.median_ms);
    const double by_mean = median(s->mean_ms) / median(floor_series.mean_ms);
    const double in_flight = median(s->in_flight) / median(floor_series.in_flight);
    met = met && by_median <= 1.05 && by_mean <= 1.05 && in_flight >= 0.95;
    std::printf("%-8s %16.3f %16.3f %20.3f\n", name, by_median, by_mean, in_flight);
    json_out["ratios"][name] = {{"median", by_median}, {"mean", by_mean}, {"in_flight", in_flight}};
  }
  std::printf("\nCPU per call (µs, all of a block's calls, medians of the blocks)\n%-8s", "");
  for (const auto& [kind, values] : cpu_bare) std::printf(" %10s", kind.c_str());
  std::printf("\n%-8s", "bare");
  for (const auto& [kind, values] : cpu_bare) std::printf(" %10.1f", median(values));
  std::printf("\n%-8s", "quenlo");
  for (const auto& [kind, values] : cpu_bare) std::printf(" %10.1f", median(cpu_quenlo[kind]));
  std::printf("\n%-8s", "ratio");
  bool cpu_met = true;
  for (const auto& [kind, values] : cpu_bare) {
    const double ratio = median(cpu_quenlo[kind]) / std::max(median(values), 1e-9);
    if (kind == "ui" || kind == "web") cpu_met = cpu_met && ratio <= 1.05;
    std::printf(" %10.2f", ratio);
  }
  std::printf("\nCPU per call within 1.05 of the floor's in the ui and web processes: %s\n",
              cpu_met ? "met" : "NOT MET");

  std::printf("\nload average (1 min) at the start of each block:");
  for (const double load : loads) std::printf(" %.2f", load);
  std::printf(
      "\ntarget: round trip at most 1.05x the bare transport's, calls in flight at least "
      "0.95x: %s\n",
      met ? "met" : "NOT MET");

  if (wrong_key) {
    double before = -1, after = -1, settled = -1;
    nlohmann::json wrong;
    const pid_t pid = quenlo->process.pid();
    if ((*demo)->control("POST", "/report/wrong-key-order") &&
        (*demo)->control("POST", "/report/go-quenlo") && (*demo)->report("wrong-key-start", 60s)) {
      before = rss_mib(pid);
      wrong = (*demo)->report_json("wrong-key", 300s);
      after = rss_mib(pid);
      std::this_thread::sleep_for(std::chrono::seconds(5));
      settled = rss_mib(pid);
    }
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
  quenlo->process.terminate();
  if (!json_path.empty()) std::ofstream(json_path) << json_out.dump(2);
  return 0;
}
