// Start-up benchmark: Quenlo against the minimal WebKit program, measured the same way in
// one run. For each launch: the time from just before the process is started to the
// moment the start page's report of its first painted frame reaches the demo service, and
// the peak resident memory (VmHWM) and the proportional set size (Pss of
// /proc/PID/smaps_rollup) of the program's own process and of it with its WebKit helpers,
// read from /proc shortly after that paint and before the program is stopped. Every launch gets a
// fresh home folder, so both start with an empty web cache and data store; the two programs take
// turns so that neither profits from a warmer file cache.
//
//   quenlo-startup-bench [--reps N] [--settle-ms MS] [--cpu-reps N] [--cpu-ms MS] [--json FILE]
//                        [--wrap 'PROFILER ARGS']
//
// Three programs take part, each with the page in the engine's sandbox: the minimal one with
// the engine's defaults, the minimal one on the drawing path Quenlo chooses on this machine (the
// software path without a GPU render node), and Quenlo. After the start-up launches, each shows an
// animated page (--cpu-reps launches, default 3) and the processor time it and its helpers use over
// --cpu-ms (default 5000) is read from /proc.
//
// --wrap starts each program under a profiler, for instance
// --wrap 'heaptrack -o /tmp/heap.{name}' for a heap profile at first paint ({name} is the
// program's name in this bench); the figures are then the profiler's, not the program's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/proc_figures.h"
#include "platform/drawing_path.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::e2e;
using namespace quenlo::bench;

struct Subject {
  std::string name;
  fs::path program;
  std::vector<std::string> args;
  std::string title;
  std::vector<double> startup_ms;
  std::vector<double> peak_rss_mib;   // VmHWM of the program's own process
  std::vector<double> tree_rss_mib;   // VmRSS of the program and its helper processes
  std::vector<double> own_pss_mib;    // Pss of the program's own process
  std::vector<double> tree_pss_mib;   // Pss of the program and its helper processes
  std::vector<double> own_anon_mib;   // Pss_Anon of the program's own process
  std::vector<double> tree_anon_mib;  // Pss_Anon of the program and its helper processes
  std::vector<double> own_cpu;        // cores the program's own process used, animated page
  std::vector<double> tree_cpu;       // cores it and its helpers used, animated page
};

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

// One launch. With `cpu_window` zero it records the first paint and the memory; otherwise
// the page is the animated one and it records the processor time used over that window
// once the page has painted and settled.
Result<void> measure_once(Subject& subject, Display& display, DemoService& demo, Ms settle,
                          const fs::path& logs, const std::vector<std::string>& wrap,
                          Ms cpu_window = Ms(0)) {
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
  std::this_thread::sleep_for(settle);
  if (cpu_window > Ms(0)) {
    auto tree_cpu = [&] {
      double total = 0;
      for (pid_t pid : process->tree()) {
        total += cpu_seconds(pid);
      }
      return total;
    };
    const double own_before = cpu_seconds(process->pid());
    const double tree_before = tree_cpu();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(cpu_window);
    const double own_after = cpu_seconds(process->pid());
    const double tree_after = tree_cpu();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    subject.own_cpu.push_back((own_after - own_before) / seconds);
    subject.tree_cpu.push_back((tree_after - tree_before) / seconds);
  } else {
    subject.startup_ms.push_back(loaded->time_ms - start);
    subject.peak_rss_mib.push_back(status_mib(process->pid(), "VmHWM"));
    subject.own_pss_mib.push_back(pss_mib(process->pid()));
    subject.own_anon_mib.push_back(pss_mib(process->pid(), "Pss_Anon"));
    double tree = 0;
    double tree_pss = 0;
    double tree_anon = 0;
    for (pid_t pid : process->tree()) {
      tree += status_mib(pid, "VmRSS");
      tree_pss += pss_mib(pid);
      tree_anon += pss_mib(pid, "Pss_Anon");
    }
    subject.tree_rss_mib.push_back(tree);
    subject.tree_pss_mib.push_back(tree_pss);
    subject.tree_anon_mib.push_back(tree_anon);
  }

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
  int cpu_reps = 3;
  Ms cpu_window = 5000ms;
  std::string json_path;
  std::vector<std::string> wrap;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--settle-ms" && i + 1 < argc) {
      settle = Ms(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--cpu-reps" && i + 1 < argc) {
      cpu_reps = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--cpu-ms" && i + 1 < argc) {
      cpu_window = Ms(std::max(100, std::atoi(argv[++i])));
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (arg == "--wrap" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string word; words >> word;) {
        wrap.push_back(word);
      }
    } else {
      std::cerr << "usage: quenlo-startup-bench [--reps N] [--settle-ms MS] [--cpu-reps N]"
                   " [--cpu-ms MS] [--json FILE] [--wrap 'PROFILER ARGS']\n";
      return 2;
    }
  }

  fs::path bin = binary_dir() / "bin";
  // The minimal program twice: with the engine's defaults, and on the drawing path Quenlo
  // chooses on this machine, so the gain of the choice and any cost of Quenlo's own stay
  // apart. Both run the page in the engine's sandbox, as Quenlo does: the fair floor.
  const auto* software = std::getenv(quenlo::platform::kSoftwareRenderingVariable);
  const auto* gpu = std::getenv(quenlo::platform::kGpuRenderingVariable);
  const quenlo::platform::DrawingChoice choice = quenlo::platform::choose_drawing_path(
      software != nullptr ? software : "", gpu != nullptr ? gpu : "", "/dev/dri");
  const bool on_software = choice.path == quenlo::platform::DrawingPath::kSoftware;
  auto subject = [](std::string name, fs::path program, std::vector<std::string> args,
                    std::string title) {
    Subject s;
    s.name = std::move(name);
    s.program = std::move(program);
    s.args = std::move(args);
    s.title = std::move(title);
    return s;
  };
  std::vector<Subject> subjects;
  subjects.push_back(subject("minimal-webkit", bin / "quenlo-minimal-webkit", {"--sandbox"},
                             "^Quenlo minimal WebKit$"));
  subjects.push_back(subject("minimal-same-path", bin / "quenlo-minimal-webkit",
                             on_software ? std::vector<std::string>{"--sandbox", "--software"}
                                         : std::vector<std::string>{"--sandbox"},
                             "^Quenlo minimal WebKit$"));
  subjects.push_back(subject("quenlo", bin / "quenlo", {}, "^Quenlo$"));
  for (const auto& s : subjects) {
    if (!fs::exists(s.program)) {
      std::cerr << "startup bench: " << s.program << " is not built\n";
      return 1;
    }
  }
  std::printf("drawing path Quenlo chooses here: %s, %s\n\n", on_software ? "software" : "GPU",
              choice.reason.c_str());

  fs::path logs = binary_dir() / "bench-artifacts" / "startup";
  fs::create_directories(logs);
  auto display = Display::start({}, logs);
  if (!display) {
    std::cerr << "startup bench: " << display.error() << "\n";
    return 1;
  }
  {
    auto demo = DemoService::start({}, logs / "demo.log");
    if (!demo) {
      std::cerr << "startup bench: " << demo.error() << "\n";
      return 1;
    }
    // One discarded launch each warms the file cache for all alike.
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
          subject.own_anon_mib.pop_back();
          subject.tree_anon_mib.pop_back();
        }
      }
    }
  }
  // The drawing cost: each program showing a page that animates without pause.
  if (cpu_reps > 0) {
    DemoOptions animated;
    animated.start_page = "test/animated.html";
    auto demo = DemoService::start(animated, logs / "demo-animated.log");
    if (!demo) {
      std::cerr << "startup bench: " << demo.error() << "\n";
      return 1;
    }
    for (int rep = 0; rep < cpu_reps; ++rep) {
      for (size_t k = 0; k < subjects.size(); ++k) {
        Subject& subject = subjects[(k + static_cast<size_t>(rep)) % subjects.size()];
        auto ok = measure_once(subject, **display, **demo, settle, logs, wrap, cpu_window);
        if (!ok) {
          std::cerr << "startup bench: " << ok.error() << "\n";
          return 1;
        }
      }
    }
  }

  const Subject& floor = subjects[0];
  const Subject& same = subjects[1];
  const Subject& quenlo = subjects[2];
  auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    return median(b) > 0 ? median(a) / median(b) : 0.0;
  };
  // Each repetition launches the programs one after the other, so the ratio within a
  // repetition sees the same load on the machine; their median settles sooner than the
  // ratio of the medians when other work comes and goes.
  auto paired = [](const Subject& a, const Subject& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.startup_ms.size() && i < b.startup_ms.size(); ++i) {
      out.push_back(a.startup_ms[i] / b.startup_ms[i]);
    }
    return median(out);
  };
  std::printf(
      "start-up, median of %d launches each (first paint of the start page; peak RSS and\n"
      "PSS of the program's own process; RSS and PSS of it and its WebKit helpers); processor\n"
      "use while an animated page is shown, median of %d launches, in cores\n\n",
      reps, cpu_reps);
  std::printf("%-18s %11s %9s %8s %9s %9s %9s %10s %8s %8s\n", "program", "paint ms", "peak RSS",
              "own PSS", "own anon", "tree RSS", "tree PSS", "tree anon", "own CPU", "tree CPU");
  for (const auto& s : subjects) {
    std::printf("%-18s %11.0f %9.1f %8.1f %9.1f %9.1f %9.1f %10.1f %8.3f %8.3f\n", s.name.c_str(),
                median(s.startup_ms), median(s.peak_rss_mib), median(s.own_pss_mib),
                median(s.own_anon_mib), median(s.tree_rss_mib), median(s.tree_pss_mib),
                median(s.tree_anon_mib), median(s.own_cpu), median(s.tree_cpu));
  }
  std::printf("(memory in MiB; \"anon\": the anonymous part of the PSS)\n");
  struct Pair {
    const char* label;
    const Subject& floor;
  };
  const Pair pairs[] = {{"minimal (engine defaults)", floor},
                        {"minimal on the same drawing path", same}};
  nlohmann::json ratios;
  for (const Pair& p : pairs) {
    nlohmann::json r = {{"time_ratio", ratio(quenlo.startup_ms, p.floor.startup_ms)},
                        {"paired_time_ratio", paired(quenlo, p.floor)},
                        {"peak_rss_ratio", ratio(quenlo.peak_rss_mib, p.floor.peak_rss_mib)},
                        {"own_pss_ratio", ratio(quenlo.own_pss_mib, p.floor.own_pss_mib)},
                        {"tree_pss_ratio", ratio(quenlo.tree_pss_mib, p.floor.tree_pss_mib)},
                        {"own_anon_ratio", ratio(quenlo.own_anon_mib, p.floor.own_anon_mib)},
                        {"tree_anon_ratio", ratio(quenlo.tree_anon_mib, p.floor.tree_anon_mib)},
                        {"own_cpu_ratio", ratio(quenlo.own_cpu, p.floor.own_cpu)},
                        {"tree_cpu_ratio", ratio(quenlo.tree_cpu, p.floor.tree_cpu)}};
    std::printf(
        "\nquenlo / %s: first paint %.3f (paired %.3f), peak RSS %.3f,\n"
        "own PSS %.3f (anon %.3f), tree PSS %.3f (anon %.3f), animated page: own CPU %.3f,\n"
        "tree CPU %.3f\n",
        p.label, r["time_ratio"].get<double>(), r["paired_time_ratio"].get<double>(),
        r["peak_rss_ratio"].get<double>(), r["own_pss_ratio"].get<double>(),
        r["own_anon_ratio"].get<double>(), r["tree_pss_ratio"].get<double>(),
        r["tree_anon_ratio"].get<double>(), r["own_cpu_ratio"].get<double>(),
        r["tree_cpu_ratio"].get<double>());
    ratios[p.floor.name] = r;
  }

  if (!json_path.empty()) {
    nlohmann::json out;
    for (const auto& s : subjects) {
      out[s.name] = {{"startup_ms", s.startup_ms},
                     {"peak_rss_mib", s.peak_rss_mib},
                     {"tree_rss_mib", s.tree_rss_mib},
                     {"own_pss_mib", s.own_pss_mib},
                     {"tree_pss_mib", s.tree_pss_mib},
                     {"own_anon_mib", s.own_anon_mib},
                     {"tree_anon_mib", s.tree_anon_mib},
                     {"own_cpu", s.own_cpu},
                     {"tree_cpu", s.tree_cpu},
                     {"median_startup_ms", median(s.startup_ms)},
                     {"median_peak_rss_mib", median(s.peak_rss_mib)},
                     {"median_own_pss_mib", median(s.own_pss_mib)},
                     {"median_tree_pss_mib", median(s.tree_pss_mib)}};
    }
    out["drawing_path"] = {{"software", on_software}, {"reason", choice.reason}};
    out["ratios"] = ratios;
    // The figures earlier runs recorded: Quenlo against the minimal program's defaults.
    for (const char* key :
         {"time_ratio", "paired_time_ratio", "peak_rss_ratio", "own_pss_ratio", "tree_pss_ratio"}) {
      out[key] = ratios[floor.name][key];
    }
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
