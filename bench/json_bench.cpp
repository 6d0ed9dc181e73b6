// Reading JSON objects with many members: the engine's reader (linear in the number of
// members, order kept) against the document model's own reader of ordered objects,
// which searches the members read so far for every new one, and of sorted objects.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"

namespace {

// A progress map as the interface stores it: about 175 bytes per entry.
std::string ProgressMap(int entries) {
  std::string text = "{";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) text += ',';
    text += "\"https://feeds.example.com/show-" + std::to_string(i % 500) + "/episode-" +
            std::to_string(i) + "\":{\"pos\":" + std::to_string(i % 3600) +
            ".5,\"dur\":3600,\"at\":1700000000000,\"title\":\"Episode " + std::to_string(i) +
            " of a show with a long title\",\"done\":false}";
  }
  return text + "}";
}

void BM_EngineReader(benchmark::State& state) {
  std::string text = ProgressMap(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    quarlo::Json value;
    if (!quarlo::ParseJson(text, value)) state.SkipWithError("did not read");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EngineReader)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_OrderedModelReader(benchmark::State& state) {
  std::string text = ProgressMap(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OrderedModelReader)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SortedModelReader(benchmark::State& state) {
  std::string text = ProgressMap(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SortedModelReader)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
