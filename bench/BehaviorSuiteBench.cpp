// How long one run of each behaviour suite takes on each implementation: the suite runs
// in every CI build, so it has to stay affordable (a few seconds at most on the SQLite index).
#include <benchmark/benchmark.h>

#include "SQLiteItemIndexBehaviorDriver.h"
#include "phone/doubles/InMemoryAgentItemIndexDriver.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3ProviderLocalIndexBehaviorSuite.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "phone/doubles/V3AgentIndexBehaviorSuite.h"

namespace kestrova {
namespace {

void runSuite(benchmark::State& state, const V3AgentIndexBehaviorSuite::DriverFactory& factory) {
  std::size_t failures = 0;
  for (auto _ : state) failures += V3AgentIndexBehaviorSuite::run(factory).size();
  if (failures != 0) state.SkipWithError("the suite found broken rules");
}

void AgentIndexSuiteInMemory(benchmark::State& state) {
  runSuite(state, [] {
    return std::make_shared<InMemoryAgentItemIndexDriver>(std::make_shared<InMemoryAgentItemIndex>(
        "ep1", 0, std::vector<std::string>{"Documents"},
        V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames()), V3DeleteDisposition::originTrash));
  });
}
BENCHMARK(AgentIndexSuiteInMemory)->Unit(benchmark::kMillisecond);

void AgentIndexSuiteSQLite(benchmark::State& state) {
  runSuite(state, [] { return std::make_shared<indextest::SQLiteItemIndexBehaviorDriver>(); });
}
BENCHMARK(AgentIndexSuiteSQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

void runProviderSuite(benchmark::State& state, const V3ProviderLocalIndexBehaviorSuite::StoreFactory& factory) {
  std::size_t failures = 0;
  for (auto _ : state) failures += V3ProviderLocalIndexBehaviorSuite::run(factory).size();
  if (failures != 0) state.SkipWithError("the suite found broken rules");
}

void ProviderIndexSuiteInMemory(benchmark::State& state) {
  runProviderSuite(state, [] { return std::make_shared<InMemoryProviderLocalIndex>(); });
}
BENCHMARK(ProviderIndexSuiteInMemory)->Unit(benchmark::kMillisecond);

// Every store in a file of its own, removed with the store.
struct StoreInFolder {
  testing::TemporaryFolder folder;
  SQLiteProviderLocalIndex store{folder / "provider-index.sqlite", 0};
};

void ProviderIndexSuiteSQLite(benchmark::State& state) {
  runProviderSuite(state, [] {
    auto owner = std::make_shared<StoreInFolder>();
    return std::shared_ptr<ProviderLocalIndex>(owner, &owner->store);
  });
}
BENCHMARK(ProviderIndexSuiteSQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
