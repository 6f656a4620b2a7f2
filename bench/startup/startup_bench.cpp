// Start-up benchmark: Quenlo against the minimal WebKit program, measured the same way in
// one run. For each launch: the time from just before the process is started to the
// moment the start page's report of its first painted frame reaches the demo service, and
// the peak resident memory (VmHWM) of the program's own process, read from /proc shortly
// after that paint and before the program is stopped. Every launch gets a fresh home
// folder, so both start with an empty web cache and data store; the two programs take
// turns so that neither profits from a warmer file cache.
//
//   quenlo-startup-bench [--reps N] [--settle-ms MS] [--json FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::e2e;

struct Subject {
  std::string name;
  fs::path program;
  std::string title;
  std::vector<double> startup_ms;
  std::vector<double> peak_rss_mib;  // VmHWM of the program's own process
  std::vector<double> tree_rss_mib;  // VmRSS of the program and its helper processes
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
                          const fs::path& logs) {
  auto home = PrivateHome::create();
  if (!home) {
    return tl::unexpected(home.error());
  }
  demo.clear_report("loaded");

  SpawnOptions spawn;
  spawn.argv = {subject.program.string()};
  spawn.env_set = (*home)->env();
  for (auto& e : display.env()) {
    spawn.env_set.push_back(e);
  }
  spawn.env_unset = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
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
  double tree = 0;
  for (pid_t pid : process->tree()) {
    tree += status_mib(pid, "VmRSS");
  }
  subject.tree_rss_mib.push_back(tree);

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
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--settle-ms" && i + 1 < argc) {
      settle = Ms(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      std::cerr << "usage: quenlo-startup-bench [--reps N] [--settle-ms MS] [--json FILE]\n";
      return 2;
    }
  }

  fs::path bin = binary_dir() / "bin";
  std::vector<Subject> subjects = {
      {"minimal-webkit", bin / "quenlo-minimal-webkit", "^Quenlo minimal WebKit$", {}, {}, {}},
      {"quenlo", bin / "quenlo", "^Quenlo$", {}, {}, {}},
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
      auto ok = measure_once(subject, **display, **demo, settle, logs);
      if (!ok) {
        std::cerr << "startup bench: " << ok.error() << "\n";
        return 1;
      }
      if (rep < 0) {
        subject.startup_ms.pop_back();
        subject.peak_rss_mib.pop_back();
        subject.tree_rss_mib.pop_back();
      }
    }
  }

  const Subject& floor = subjects[0];
  const Subject& quenlo = subjects[1];
  double time_ratio = median(quenlo.startup_ms) / median(floor.startup_ms);
  double rss_ratio = median(quenlo.peak_rss_mib) / median(floor.peak_rss_mib);
  std::printf(
      "start-up, median of %d launches each (first paint of the start page; peak RSS of\n"
      "the program's own process; RSS of it and its WebKit helpers, for reference)\n\n",
      reps);
  std::printf("%-16s %14s %16s %16s\n", "program", "first paint ms", "peak RSS MiB",
              "tree RSS MiB");
  for (const auto& s : subjects) {
    std::printf("%-16s %14.0f %16.1f %16.1f\n", s.name.c_str(), median(s.startup_ms),
                median(s.peak_rss_mib), median(s.tree_rss_mib));
  }
  std::printf(
      "\nquenlo / minimal: time %+.1f%%, peak RSS %+.1f%% (target: at most +10%% each): %s\n",
      (time_ratio - 1) * 100, (rss_ratio - 1) * 100,
      time_ratio <= 1.10 && rss_ratio <= 1.10 ? "within target" : "OVER TARGET");

  if (!json_path.empty()) {
    nlohmann::json out;
    for (const auto& s : subjects) {
      out[s.name] = {{"startup_ms", s.startup_ms},
                     {"peak_rss_mib", s.peak_rss_mib},
                     {"tree_rss_mib", s.tree_rss_mib},
                     {"median_startup_ms", median(s.startup_ms)},
                     {"median_peak_rss_mib", median(s.peak_rss_mib)}};
    }
    out["time_ratio"] = time_ratio;
    out["peak_rss_ratio"] = rss_ratio;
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
