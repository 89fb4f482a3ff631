// How long one run of the agent-index behaviour suite takes on each implementation: the suite runs
// in every CI build, so it has to stay affordable (a few seconds at most on the SQLite index).
#include <benchmark/benchmark.h>

#include "SQLiteItemIndexBehaviorDriver.h"
#include "core/doubles/InMemoryAgentItemIndexDriver.h"
#include "core/doubles/V3AgentIndexBehaviorSuite.h"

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

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
