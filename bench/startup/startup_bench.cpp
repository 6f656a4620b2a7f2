// Start-up benchmark: Quenlo against the minimal WebKit program, measured the same way in
// one run. For each launch: the time from just before the process is started to the
// moment the start page's report of its first painted frame reaches the demo service, and
// the peak resident memory (VmHWM) and the proportional set size (Pss of
// /proc/PID/smaps_rollup) of the program's own process and of it with its WebKit helpers,
// read from /proc shortly after that paint and before the program is stopped. Every launch gets a
// fresh home folder, so both start with an empty web cache and data store; the two programs take
// turns so that neither profits from a warmer file cache.
//
//   quenlo-startup-bench [--reps N] [--settle-ms MS] [--json FILE] [--wrap 'PROFILER ARGS']
//
// --wrap starts each program under a profiler, for instance
// --wrap 'heaptrack -o /tmp/heap.{name}' for a heap profile at first paint ({name} is the
// program's name in this bench); the figures are then the profiler's, not the program's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::e2e;

struct Subject {
  std::string name;
  fs::path program;
  std::vector<std::string> args;
  std::string title;
  std::vector<double> startup_ms = {};
  std::vector<double> peak_rss_mib = {};  // VmHWM of the program's own process
  std::vector<double> tree_rss_mib = {};  // VmRSS of the program and its helper processes
  std::vector<double> own_pss_mib = {};   // Pss of the program's own process
  std::vector<double> tree_pss_mib = {};  // Pss of the program and its helper processes
};

// A "Vm...:   1234 kB" line of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0;
}

// The "Pss:   1234 kB" line of /proc/<pid>/smaps_rollup, in MiB: the process's resident
// pages with each shared page divided among the processes that map it, so the figures of
// a program and its helpers add up without counting shared libraries twice.
double pss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) {
      return std::atof(line.c_str() + 4) / 1024.0;
    }
  }
  return 0;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double unix_ms_now() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

Result<void> measure_once(Subject& subject, Display& display, DemoService& demo, Ms settle,
                          const fs::path& logs, const std::vector<std::string>& wrap) {
  auto home = PrivateHome::create();
  if (!home) {
    return tl::unexpected(home.error());
  }
  demo.clear_report("loaded");

  SpawnOptions spawn;
  // A profiler in front of the program (--wrap); "{name}" in its words becomes the
  // subject's name, so each program's profile has a file of its own.
  for (std::string word : wrap) {
    if (auto at = word.find("{name}"); at != std::string::npos) {
      word.replace(at, 6, subject.name);
    }
    spawn.argv.push_back(word);
  }
  spawn.argv.push_back(subject.program.string());
  spawn.argv.insert(spawn.argv.end(), subject.args.begin(), subject.args.end());
  spawn.env_set = (*home)->env();
  for (auto& e : display.env()) {
    spawn.env_set.push_back(e);
  }
  // The engine's own switch would take the sandbox away from one side only.
  spawn.env_unset = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER",
                     "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"};
  spawn.stderr_path = logs / (subject.name + ".err");

  double start = unix_ms_now();
  auto process = Process::spawn(spawn);
  if (!process) {
    return tl::unexpected(process.error());
  }
  auto loaded = demo.report("loaded", 60s);
  if (!loaded) {
    return tl::unexpected(subject.name + ": no \"loaded\" report\n" + process->stderr_text());
  }
  subject.startup_ms.push_back(loaded->time_ms - start);

  std::this_thread::sleep_for(settle);
  subject.peak_rss_mib.push_back(status_mib(process->pid(), "VmHWM"));
  subject.own_pss_mib.push_back(pss_mib(process->pid()));
  double tree = 0;
  double tree_pss = 0;
  for (pid_t pid : process->tree()) {
    tree += status_mib(pid, "VmRSS");
    tree_pss += pss_mib(pid);
  }
  subject.tree_rss_mib.push_back(tree);
  subject.tree_pss_mib.push_back(tree_pss);

  process->terminate();
  if (auto gone = display.wait_until_gone(subject.title, 10s); !gone) {
    return tl::unexpected(gone.error());
  }
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  int reps = 7;
  Ms settle = 1000ms;
  std::string json_path;
  std::vector<std::string> wrap;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--settle-ms" && i + 1 < argc) {
      settle = Ms(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg == "--wrap" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string word; words >> word;) {
        wrap.push_back(word);
      }
    } else {
      std::cerr << "usage: quenlo-startup-bench [--reps N] [--settle-ms MS] [--json FILE]"
                   " [--wrap 'PROFILER ARGS']\n";
      return 2;
    }
  }

  fs::path bin = binary_dir() / "bin";
  // The minimal program twice: as it was always measured, and with the page in the
  // engine's sandbox as Quenlo runs it (the fair floor where the sandbox can start).
  std::vector<Subject> subjects = {
      {"minimal-webkit", bin / "quenlo-minimal-webkit", {}, "^Quenlo minimal WebKit$"},
      {"minimal-sandbox", bin / "quenlo-minimal-webkit", {"--sandbox"}, "^Quenlo minimal WebKit$"},
      {"quenlo", bin / "quenlo", {}, "^Quenlo$"},
  };
  for (const auto& s : subjects) {
    if (!fs::exists(s.program)) {
      std::cerr << "startup bench: " << s.program << " is not built\n";
      return 1;
    }
  }

  fs::path logs = binary_dir() / "bench-artifacts" / "startup";
  fs::create_directories(logs);
  auto display = Display::start({}, logs);
  if (!display) {
    std::cerr << "startup bench: " << display.error() << "\n";
    return 1;
  }
  auto demo = DemoService::start({}, logs / "demo.log");
  if (!demo) {
    std::cerr << "startup bench: " << demo.error() << "\n";
    return 1;
  }

  // One discarded launch each warms the file cache for both alike.
  for (int rep = -1; rep < reps; ++rep) {
    for (size_t k = 0; k < subjects.size(); ++k) {
      Subject& subject = subjects[(k + static_cast<size_t>(rep + 1)) % subjects.size()];
      auto ok = measure_once(subject, **display, **demo, settle, logs, wrap);
      if (!ok) {
        std::cerr << "startup bench: " << ok.error() << "\n";
        return 1;
      }
      if (rep < 0) {
        subject.startup_ms.pop_back();
        subject.peak_rss_mib.pop_back();
        subject.tree_rss_mib.pop_back();
        subject.own_pss_mib.pop_back();
        subject.tree_pss_mib.pop_back();
      }
    }
  }

  struct Ratios {
    double time = 0, paired_time = 0, peak_rss = 0, own_pss = 0, tree_pss = 0;
    size_t pairs = 0;
  };
  // Each repetition launches every program one after the other, so the ratio within a
  // repetition sees the same load on the machine; their median settles sooner than the
  // ratio of the medians when other work comes and goes.
  const auto ratios = [](const Subject& s, const Subject& floor) {
    Ratios r;
    r.time = median(s.startup_ms) / median(floor.startup_ms);
    r.peak_rss = median(s.peak_rss_mib) / median(floor.peak_rss_mib);
    r.own_pss = median(s.own_pss_mib) / median(floor.own_pss_mib);
    r.tree_pss = median(s.tree_pss_mib) / median(floor.tree_pss_mib);
    std::vector<double> paired;
    for (size_t i = 0; i < s.startup_ms.size() && i < floor.startup_ms.size(); ++i) {
      paired.push_back(s.startup_ms[i] / floor.startup_ms[i]);
    }
    r.paired_time = median(paired);
    r.pairs = paired.size();
    return r;
  };
  const Subject& plain_floor = subjects[0];
  const Subject& sandboxed_floor = subjects[1];
  const Subject& quenlo = subjects[2];
  const Ratios against_plain = ratios(quenlo, plain_floor);
  const Ratios against_sandboxed = ratios(quenlo, sandboxed_floor);
  const Ratios sandbox_cost = ratios(sandboxed_floor, plain_floor);
  std::printf(
      "start-up, median of %d launches each (first paint of the start page; peak RSS and\n"
      "PSS of the program's own process; RSS and PSS of it and its WebKit helpers)\n\n",
      reps);
  std::printf("%-16s %14s %13s %13s %13s %13s\n", "program", "first paint ms", "peak RSS MiB",
              "own PSS MiB", "tree RSS MiB", "tree PSS MiB");
  for (const auto& s : subjects) {
    std::printf("%-16s %14.0f %13.1f %13.1f %13.1f %13.1f\n", s.name.c_str(), median(s.startup_ms),
                median(s.peak_rss_mib), median(s.own_pss_mib), median(s.tree_rss_mib),
                median(s.tree_pss_mib));
  }
  const auto print = [](const char* what, const Ratios& r) {
    std::printf(
        "\n%s: first paint %.3f (median of the %zu paired launches' ratios %.3f),\n"
        "peak RSS %.3f, own PSS %.3f, tree PSS %.3f\n",
        what, r.time, r.pairs, r.paired_time, r.peak_rss, r.own_pss, r.tree_pss);
  };
  print("quenlo / minimal-sandbox (the floor)", against_sandboxed);
  print("quenlo / minimal-webkit", against_plain);
  print("minimal-sandbox / minimal-webkit (the sandbox's own cost)", sandbox_cost);
  const double time_ratio = against_sandboxed.time;
  const double rss_ratio = against_sandboxed.peak_rss;
  std::printf("\ntarget against the floor: at most 1.10 in time and peak RSS: %s\n",
              time_ratio <= 1.10 && rss_ratio <= 1.10 ? "within target" : "OVER TARGET");

  if (!json_path.empty()) {
    nlohmann::json out;
    for (const auto& s : subjects) {
      out[s.name] = {{"startup_ms", s.startup_ms},
                     {"peak_rss_mib", s.peak_rss_mib},
                     {"tree_rss_mib", s.tree_rss_mib},
                     {"own_pss_mib", s.own_pss_mib},
                     {"tree_pss_mib", s.tree_pss_mib},
                     {"median_startup_ms", median(s.startup_ms)},
                     {"median_peak_rss_mib", median(s.peak_rss_mib)},
                     {"median_own_pss_mib", median(s.own_pss_mib)},
                     {"median_tree_pss_mib", median(s.tree_pss_mib)}};
    }
    const auto as_json = [](const Ratios& r) {
      return nlohmann::json{{"time_ratio", r.time},
                            {"paired_time_ratio", r.paired_time},
                            {"peak_rss_ratio", r.peak_rss},
                            {"own_pss_ratio", r.own_pss},
                            {"tree_pss_ratio", r.tree_pss}};
    };
    // The keys at the top compare with the minimal program as it was always measured.
    out.update(as_json(against_plain));
    out["against_sandboxed_floor"] = as_json(against_sandboxed);
    out["sandbox_cost"] = as_json(sandbox_cost);
    std::ofstream(json_path) << out.dump(2);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "startup bench: " << e.what() << "\n";
    return 1;
  }
}
