// URL parsing throughput, in URLs per second and heap allocations per URL.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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

struct Input {
  std::string input;
  std::optional<std::string> base;
};

std::vector<Input> wpt_inputs() {
  std::ifstream in(std::string(QUENLO_WPT_DIR) + "/urltestdata.json");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Input> inputs;
  try {
    for (const auto& c : nlohmann::json::parse(text.str())) {
      if (!c.is_object()) continue;
      Input i{c["input"].get<std::string>(), std::nullopt};
      if (c["base"].is_string()) i.base = c["base"].get<std::string>();
      inputs.push_back(std::move(i));
    }
  } catch (const std::exception&) {
  }
  return inputs;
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

BENCHMARK_MAIN();
