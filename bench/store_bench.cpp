// The state store alone, without HTTP: writing a 50 000-entry progress map whole (as
// /api/state/put does after reading the body) and changing one of its entries (as
// /api/state/change does), in a database in a temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common/json.h"
#include "store/store.h"

namespace {

// Each of the `entries` keys is unique because it carries the episode number i, while its show
// part repeats every 500 entries; each value has five members, and "pos" cycles through 0.5 to
// 3599.5.
quarlo::Json ProgressMap(int entries) {
  quarlo::Json map = quarlo::Json::object();
  for (int i = 0; i < entries; ++i) {
    map["https://feeds.example.com/show-" + std::to_string(i % 500) + "/episode-" +
        std::to_string(i)] = {{"pos", i % 3600 + 0.5},
                              {"dur", 3600},
                              {"at", 1700000000000},
                              {"title", "Episode " + std::to_string(i) + " of a show with a long title"},
                              {"done", false}};
  }
  return map;
}

// A store in a fresh folder under the system temp directory, named with a random suffix so
// concurrent runs do not share a database.
class Sandbox {
 public:
  Sandbox() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("quarlo-store-bench-" + std::to_string(random()));
    std::filesystem::create_directories(root_);
    db_ = std::make_unique<quarlo::TPodcastDB>((root_ / "data" / "db.sqlite3").string(),
                                               (root_ / "seed.json").string());
  }
  // The store is released before the folder is deleted, so its database file is closed when
  // remove_all runs.
  ~Sandbox() {
    db_.reset();
    std::filesystem::remove_all(root_);
  }
  quarlo::TPodcastDB& Db() { return *db_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<quarlo::TPodcastDB> db_;
};

void BM_StorePutWholeMap(benchmark::State& state) {
  Sandbox sandbox;
  quarlo::Json map = ProgressMap(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The copy is made with the clock paused because PutSectionValue consumes its argument, so
    // each timed put gets a fresh map and the copying cost stays out of the result.
    state.PauseTiming();
    quarlo::Json copy = map;
    state.ResumeTiming();
    if (!sandbox.Db().PutSectionValue("progress", std::move(copy))) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_StorePutWholeMap)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_StoreChangeOneEntry(benchmark::State& state) {
  Sandbox sandbox;
  // The section is filled once beforehand, so each timed change works against a 50 000-entry map.
  sandbox.Db().PutSectionValue("progress", ProgressMap(static_cast<int>(state.range(0))));
  int n = 0;
  for (auto _ : state) {
    ++n;
    quarlo::Json ops = quarlo::Json::array();
    // The key mixes n % 500 for the show with (n * 7919) % 50000 for the episode, so the edited
    // key moves around the map. For example, n = 1 gives show-1/episode-7919.
    ops.push_back({{"op", "set"},
                   {"key", "https://feeds.example.com/show-" + std::to_string(n % 500) +
                               "/episode-" + std::to_string((n * 7919) % 50000)},
                   {"value", {{"pos", n}, {"dur", 3600}, {"title", "Episode"}, {"done", false}}}});
    auto result = sandbox.Db().ChangeSection("progress", ops, false);
    // Any outcome other than kChanged stops the benchmark with an error.
    if (result.outcome != quarlo::TPodcastDB::ChangeResult::Outcome::kChanged) {
      state.SkipWithError("refused");
    }
  }
}
BENCHMARK(BM_StoreChangeOneEntry)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
