// URL parsing throughput. By default: quenlo::url::parse against Node's `new URL()` (when
// `node` is on the PATH) over the same two corpora, in the same run: 100,000 web URLs made
// from a seed (bench/url/corpus.cpp), and every expected href of the web-platform-tests
// URL data. Each side parses each corpus in passes; the figure is the median of all timed
// passes, and the two sides take turns (a round of ours, a round of Node's) so that the
// load of a shared machine falls on both. Rates are given by the wall clock and by CPU time
// (our thread's; Node's whole process, its collector's threads included), which a busy
// machine disturbs less.
//
// When the environment names a comparison program in QUENLO_ADA_URL_BENCH, it runs in the
// same rounds: a program that parses the corpus file with the ada library's url_aggregator
// and speaks node_url_bench.js's protocol (arguments CORPUS_FILE WARM_UP_PASSES TIMED_PASSES,
// one JSON line out). It is built by whoever measures, outside this repository.
//
//   quenlo-url-bench [--count 100000] [--seed 1] [--rounds 3] [--passes 3] [--no-node]
//                    [--ada PROGRAM] [--only realistic|wpt]
//   quenlo-url-bench --micro [Google Benchmark flags]   the small benchmarks below
//
// Instruction counts (steady on a busy machine): run it under
//   valgrind --tool=callgrind --toggle-collect='*parse_pass*' quenlo-url-bench --no-node
//            --rounds 1 --passes 1 --only realistic
// and divide the total by the number of URLs parsed (2 x 100,000: the warm-up pass and one
// timed pass).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/url/corpus.h"
#include "support/url.h"

// Every allocation of the process is counted so each benchmark can report allocations per URL.
static std::atomic<uint64_t> g_allocations{0};

// GCC 12 takes the free() below for a mismatch with the replaced operator new; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;

struct Input {
  std::string input;
  std::optional<std::string> base;
};

nlohmann::json wpt_cases() {
  std::ifstream in(std::string(QUENLO_WPT_DIR) + "/urltestdata.json");
  std::stringstream text;
  text << in.rdbuf();
  try {
    return nlohmann::json::parse(text.str());
  } catch (const std::exception&) {
    return nlohmann::json::array();
  }
}

std::vector<Input> wpt_inputs() {
  std::vector<Input> inputs;
  for (const auto& c : wpt_cases()) {
    if (!c.is_object()) continue;
    Input i{c["input"].get<std::string>(), std::nullopt};
    if (c["base"].is_string()) i.base = c["base"].get<std::string>();
    inputs.push_back(std::move(i));
  }
  return inputs;
}

// The href of every case that parses: short absolute URLs full of edge cases.
std::vector<std::string> wpt_hrefs() {
  std::vector<std::string> hrefs;
  for (const auto& c : wpt_cases()) {
    if (c.is_object() && c.contains("href") && c["href"].is_string()) {
      auto href = c["href"].get<std::string>();
      if (href.find('\n') == std::string::npos) hrefs.push_back(std::move(href));
    }
  }
  return hrefs;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One pass over the corpus; returns how many inputs failed to parse. Kept out of line so
// that callgrind can count its instructions alone (--toggle-collect).
[[gnu::noinline]] size_t parse_pass(const std::vector<std::string>& urls) {
  size_t failures = 0;
  for (const auto& s : urls) {
    auto url = quenlo::url::parse(s);
    benchmark::DoNotOptimize(url);
    failures += url ? 0 : 1;
  }
  return failures;
}

struct Side {
  std::vector<double> rates;      // URLs per second, one per timed pass
  std::vector<double> cpu_rates;  // the same by CPU time
  size_t failures = 0;
  std::vector<size_t> refused;  // Node's only: the inputs it refused
  double allocations_per_url = 0;
  std::string error;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void run_ours(const std::vector<std::string>& urls, int passes, Side& side) {
  for (int i = 0; i < passes; ++i) {
    const uint64_t allocations = g_allocations.load();
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    side.failures = parse_pass(urls);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    side.cpu_rates.push_back(static_cast<double>(urls.size()) / (thread_cpu_seconds() - cpu_start));
    side.allocations_per_url =
        static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(urls.size());
    side.rates.push_back(static_cast<double>(urls.size()) / seconds);
  }
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

std::string node_version() {
  std::string out;
  if (FILE* f = popen("node --version 2>/dev/null", "r")) {
    char line[64];
    if (fgets(line, sizeof line, f) != nullptr) out = line;
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Another parser runs over the corpus file in a process of its own: `program` is the
// command before the arguments (Node and its script, or the ada program). Node gets two
// warm-up passes for its compiler, then `passes` timed ones.
void run_other(const std::string& program, const std::string& corpus_file, int warm_up, int passes,
               Side& side) {
  const std::string command = program + " " + quoted(corpus_file) + " " + std::to_string(warm_up) +
                              " " + std::to_string(passes) + " 2>&1";
  std::string output;
  if (FILE* f = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) output.append(chunk, n);
    if (pclose(f) != 0) {
      side.error = "failed: " + output;
      return;
    }
  }
  try {
    const auto result = nlohmann::json::parse(output);
    for (const auto& rate : result["rates"]) side.rates.push_back(rate.get<double>());
    for (const auto& rate : result["cpu_rates"]) side.cpu_rates.push_back(rate.get<double>());
    side.failures = result["failures"].get<size_t>();
    side.refused = result["refused"].get<std::vector<size_t>>();
  } catch (const std::exception&) {
    side.error = "unreadable output: " + output;
  }
}

std::string write_corpus(const std::vector<std::string>& urls) {
  char path[] = "/tmp/quenlo-url-corpus-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::ofstream out(path, std::ios::binary);
  for (const auto& u : urls) out << u << '\n';
  return out ? std::string(path) : std::string();
}

std::string millions(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g M", rate / 1e6);
  return text;
}

// Another parser the bench compares with, run as a process of its own.
struct Other {
  std::string label;    // as printed: "node new URL()", "ada url_aggregator"
  std::string program;  // the command before the corpus file's name
  int warm_up = 0;
  Side side;
  double ratio = 0;  // the lower of ours / theirs by wall clock and by CPU time; 0 when not run
};

// Compares ours with each of `others` (all on the same corpus, taking turns round by round);
// sets each one's ratio. Inputs Node refuses are left out of every side's corpus (Node throws
// for them, and a thrown exception would dominate its time). A corpus shorter than
// `min_count` is repeated up to it, so that a pass lasts long enough to time.
void compare(const std::string& name, std::vector<std::string> urls, size_t min_count, int rounds,
             int passes, std::vector<Other>& others) {
  std::string file = others.empty() ? std::string() : write_corpus(urls);
  size_t refused_by_node = 0;
  if (!file.empty() && others.front().label.starts_with("node")) {
    Side check;
    run_other(others.front().program, file, 0, 0, check);
    refused_by_node = check.refused.size();
    for (auto i = check.refused.rbegin(); i != check.refused.rend(); ++i) {
      if (*i < urls.size()) urls.erase(urls.begin() + static_cast<ptrdiff_t>(*i));
    }
  }
  size_t bytes = 0;
  for (const auto& u : urls) bytes += u.size();
  std::cout << name << ": " << urls.size() << " URLs, " << bytes / urls.size()
            << " bytes on average";
  if (refused_by_node != 0) std::cout << " (left out: " << refused_by_node << " Node refuses)";
  const size_t distinct = urls.size();
  for (size_t i = 0; urls.size() < min_count; ++i) urls.push_back(urls[i % distinct]);
  if (urls.size() != distinct) std::cout << ", repeated to " << urls.size() << " per pass";
  std::cout << "\n";
  if (!file.empty()) {
    std::remove(file.c_str());
    file = write_corpus(urls);
  }
  Side ours;
  for (Other& o : others) o.side = Side();
  run_ours(urls, 1, ours);  // warm-up
  ours.rates.clear();
  ours.cpu_rates.clear();
  for (int r = 0; r < rounds; ++r) {
    run_ours(urls, passes, ours);
    for (Other& o : others) run_other(o.program, file, o.warm_up, passes, o.side);
  }
  if (!file.empty()) std::remove(file.c_str());
  std::printf(
      "  %-22s %s URLs/s wall, %s URLs/s CPU (medians of %zu passes), %g allocations "
      "per URL, %zu refused\n",
      "quenlo::url::parse", millions(median(ours.rates)).c_str(),
      millions(median(ours.cpu_rates)).c_str(), ours.rates.size(), ours.allocations_per_url,
      ours.failures);
  for (Other& o : others) {
    o.ratio = 0;
    if (!o.side.error.empty() || o.side.rates.empty()) {
      std::cout << "  " << o.label << ": " << o.side.error << "\n";
      continue;
    }
    const double ratio = median(ours.rates) / median(o.side.rates);
    const double cpu_ratio = median(ours.cpu_rates) / median(o.side.cpu_rates);
    std::printf("  %-22s %s URLs/s wall, %s URLs/s CPU (medians of %zu passes), %zu refused\n",
                o.label.c_str(), millions(median(o.side.rates)).c_str(),
                millions(median(o.side.cpu_rates)).c_str(), o.side.rates.size(), o.side.failures);
    std::printf("  quenlo / %-13s %.2f wall, %.2f CPU\n",
                o.label.substr(0, o.label.find(' ')).c_str(), ratio, cpu_ratio);
    o.ratio = std::min(ratio, cpu_ratio);
  }
}

void report(benchmark::State& state, size_t urls_per_iteration, uint64_t allocations_before) {
  const auto urls = static_cast<double>(state.iterations() * urls_per_iteration);
  state.counters["URLs/s"] = benchmark::Counter(urls, benchmark::Counter::kIsRate);
  state.counters["allocs/URL"] =
      static_cast<double>(g_allocations.load() - allocations_before) / urls;
}

// Every input of urltestdata.json, against its base (bases parsed up front).
void BM_ParseWptInputs(benchmark::State& state) {
  const auto inputs = wpt_inputs();
  std::vector<std::optional<quenlo::url::Url>> bases;
  for (const auto& i : inputs) {
    std::optional<quenlo::url::Url> base;
    if (i.base) {
      if (auto parsed = quenlo::url::parse(*i.base)) base = std::move(*parsed);
    }
    bases.push_back(std::move(base));
  }
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (size_t k = 0; k < inputs.size(); ++k) {
      auto url = quenlo::url::parse(inputs[k].input, bases[k] ? &*bases[k] : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  report(state, inputs.size(), before);
}
BENCHMARK(BM_ParseWptInputs);

// Typical absolute URLs of the kind the navigation policy sees.
void BM_ParseSimpleAbsolute(benchmark::State& state) {
  const std::vector<std::string> inputs = {
      "https://localhost/",
      "https://www.example.com/index.html",
      "https://example.org/path/to/page?query=1&b=2#section",
      "http://user:pass@example.net:8080/a/b/c",
      "https://docs.example.com/en-US/docs/Web/API/URL",
      "mailto:someone@example.com",
      "https://example.com/a/../b/./c.png",
      "about:blank",
  };
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& s : inputs) {
      auto url = quenlo::url::parse(s);
      benchmark::DoNotOptimize(url);
    }
  }
  report(state, inputs.size(), before);
}
BENCHMARK(BM_ParseSimpleAbsolute);

// International host names go through UTS 46.
void BM_ParseIdnHost(benchmark::State& state) {
  const std::string input =
      "https://b\xC3\xBC"
      "cher.example/";
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto url = quenlo::url::parse(input);
    benchmark::DoNotOptimize(url);
  }
  report(state, 1, before);
}
BENCHMARK(BM_ParseIdnHost);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--micro") == 0) {
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  size_t count = 100000;
  uint64_t seed = 1;
  int rounds = 3, passes = 3;
  bool node = true;
  std::string ada;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--count" && has_value) {
      count = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && has_value) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--passes" && has_value) {
      passes = std::atoi(argv[++i]);
    } else if (arg == "--no-node") {
      node = false;
    } else if (arg == "--ada" && has_value) {
      ada = argv[++i];
    } else if (arg == "--only" && has_value &&
               (std::strcmp(argv[i + 1], "realistic") == 0 ||
                std::strcmp(argv[i + 1], "wpt") == 0)) {
      only = argv[++i];
    } else {
      std::cerr << "usage: quenlo-url-bench [--count N] [--seed N] [--rounds N] [--passes N] "
                   "[--no-node] [--ada PROGRAM] [--only realistic|wpt] | --micro [benchmark "
                   "flags]\n";
      return 2;
    }
  }
  if (count == 0 || rounds < 1 || passes < 1) {
    std::cerr << "url bench: --count, --rounds and --passes must be at least 1\n";
    return 2;
  }
  std::vector<Other> others;
  if (node && have_node()) {
    std::cout << "node " << node_version() << "\n";
    others.emplace_back();
    others.back().label = "node new URL()";
    others.back().program = "node " + quoted(QUENLO_NODE_URL_BENCH);
    others.back().warm_up = 2;
  } else if (node) {
    std::cout << "node: not on this machine\n";
  }
  if (ada.empty()) {
    if (const char* env = std::getenv("QUENLO_ADA_URL_BENCH")) ada = env;
  }
  if (!ada.empty()) {
    std::cout << "ada: " << ada << "\n";
    others.emplace_back();
    others.back().label = "ada url_aggregator";
    others.back().program = ::quoted(ada);
    others.back().warm_up = 1;
  }
  std::vector<double> ratios(others.size(), 1);
  const auto take = [&]() {
    for (size_t k = 0; k < others.size(); ++k) ratios[k] = std::min(ratios[k], others[k].ratio);
  };
  if (only != "wpt") {
    compare("realistic corpus (seed " + std::to_string(seed) + ")",
            quenlo::bench::make_url_corpus(count, seed), count, rounds, passes, others);
    take();
  }
  if (only != "realistic") {
    compare("web-platform-tests hrefs", wpt_hrefs(), count, rounds, passes, others);
    take();
  }
  if (only.empty()) {
    for (size_t k = 0; k < others.size(); ++k) {
      std::cout << "target (at least as fast as "
                << others[k].label.substr(0, others[k].label.find(' '))
                << " on both): " << (ratios[k] >= 1 ? "met" : "NOT MET") << "\n";
    }
  }
  return 0;
}
