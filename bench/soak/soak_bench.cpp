// Navigation soak: what moving between pages leaves behind in the web process. Each program
// (the minimal WebKit program, then Quenlo) shows the demo service's soak pages, which load
// each other in turn; after every round of navigations the page waits while the bench reads
// the anonymous PSS (Pss_Anon of /proc/PID/smaps_rollup) of the program's web processes,
// then lets it go on. Anonymous memory is what the program and its pages make; the
// file-backed part moves with what else on the machine maps the same libraries.
//
//   quenlo-soak-bench [--rounds N] [--json FILE]      (200 navigations a round)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/common/proc_figures.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::e2e;
using namespace quenlo::bench;

struct Subject {
  std::string name;
  fs::path program;
  std::string title;
  std::vector<double> web_anon_mib;  // after round 0 (the first page), 1, 2...
  std::vector<double> own_anon_mib;
};

Result<void> soak(Subject& subject, Display& display, DemoService& demo, int rounds,
                  const fs::path& logs) {
  auto home = PrivateHome::create();
  if (!home) {
    return tl::unexpected(home.error());
  }
  demo.clear_reports();
  SpawnOptions spawn;
  // Both show the start page, which the demo serves from the soak's first page.
  spawn.argv = {subject.program.string()};
  spawn.env_set = (*home)->env();
  for (auto& e : display.env()) {
    spawn.env_set.push_back(e);
  }
  spawn.env_unset = {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"};
  spawn.stderr_path = logs / (subject.name + ".err");
  auto process = Process::spawn(spawn);
  if (!process) {
    return tl::unexpected(process.error());
  }
  for (int round = 0; round <= rounds; ++round) {
    auto reached = demo.report("round", 120s, round);
    if (!reached) {
      return tl::unexpected(subject.name + ": round " + std::to_string(round) + " not reached\n" +
                            process->stderr_text());
    }
    const int n = reached->json().value("n", -1);
    double web = 0;
    for (pid_t pid : process->tree()) {
      if (comm(pid) == "WebKitWebProces") {
        web += pss_mib(pid, "Pss_Anon");
      }
    }
    subject.web_anon_mib.push_back(web);
    subject.own_anon_mib.push_back(pss_mib(process->pid(), "Pss_Anon"));
    std::printf("%-16s round %d (page %d): web process anon PSS %.1f MiB, own %.1f MiB\n",
                subject.name.c_str(), round, n, web, subject.own_anon_mib.back());
    std::fflush(stdout);
    if (auto go = demo.control("POST", "/report/go-" + std::to_string(n)); !go) {
      return tl::unexpected(go.error());
    }
  }
  process->terminate();
  if (auto gone = display.wait_until_gone(subject.title, 10s); !gone) {
    return tl::unexpected(gone.error());
  }
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  int rounds = 5;
  const int per_round = 200;  // the pages' own round (soak.js)
  std::string json_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      std::cerr << "usage: quenlo-soak-bench [--rounds N] [--json FILE]\n";
      return 2;
    }
  }
  fs::path bin = binary_dir() / "bin";
  std::vector<Subject> subjects(2);
  subjects[0].name = "minimal-webkit";
  subjects[0].program = bin / "quenlo-minimal-webkit";
  subjects[0].title = "^Quenlo minimal WebKit$";
  subjects[1].name = "quenlo";
  subjects[1].program = bin / "quenlo";
  subjects[1].title = "^Quenlo$";

  fs::path logs = binary_dir() / "bench-artifacts" / "soak";
  fs::create_directories(logs);
  auto display = Display::start({}, logs);
  if (!display) {
    std::cerr << "soak bench: " << display.error() << "\n";
    return 1;
  }
  DemoOptions options;
  options.start_page = "test/soak/a.html";
  auto demo = DemoService::start(options, logs / "demo.log");
  if (!demo) {
    std::cerr << "soak bench: " << demo.error() << "\n";
    return 1;
  }
  for (auto& subject : subjects) {
    if (auto ok = soak(subject, **display, **demo, rounds, logs); !ok) {
      std::cerr << "soak bench: " << ok.error() << "\n";
      return 1;
    }
  }
  const Subject& floor = subjects[0];
  const Subject& quenlo = subjects[1];
  std::printf("\nweb process anon PSS after each round of %d navigations, MiB\n", per_round);
  std::printf("%-8s %14s %10s %10s\n", "round", "minimal", "quenlo", "difference");
  double worst = 0;
  for (size_t r = 0; r < floor.web_anon_mib.size() && r < quenlo.web_anon_mib.size(); ++r) {
    const double difference = quenlo.web_anon_mib[r] - floor.web_anon_mib[r];
    if (r > 0) worst = std::max(worst, difference);
    std::printf("%-8zu %14.1f %10.1f %+10.1f\n", r, floor.web_anon_mib[r], quenlo.web_anon_mib[r],
                difference);
  }
  auto per_navigation_kib = [&](const Subject& s) {
    return (s.web_anon_mib.back() - s.web_anon_mib.front()) * 1024.0 / (rounds * per_round);
  };
  std::printf("growth per navigation: minimal %.1f KiB, quenlo %.1f KiB\n",
              per_navigation_kib(floor), per_navigation_kib(quenlo));
  std::printf("target: quenlo within 10 MiB of the minimal program after each round: %s\n",
              worst <= 10 ? "met" : "NOT MET");
  if (!json_path.empty()) {
    nlohmann::json out;
    for (const auto& s : subjects) {
      out[s.name] = {{"web_anon_mib", s.web_anon_mib}, {"own_anon_mib", s.own_anon_mib}};
    }
    out["per_round"] = per_round;
    out["worst_difference_mib"] = worst;
    std::ofstream(json_path) << out.dump(2);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "soak bench: " << e.what() << "\n";
    return 1;
  }
}
