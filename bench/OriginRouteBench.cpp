#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/connectivity/OriginRouteManager.h"
#include "support/BenchBlackHole.h"
#include "support/BenchLoopbackListener.h"
#include "support/BenchPairs.h"

// What choosing a route to a computer costs: the hot route (no probe), a cold race won by a LAN
// listener on loopback, and a race whose LAN address is black-holed so the relay wins after its
// 0.5 s delay; beside them one bare TCP connect to the same listener, the floor of any probe. The
// counters give the threads and descriptors a race holds while its winner's operation runs.

namespace kestrova {
namespace {

std::int64_t countEntries(const char* folder) {
  std::int64_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

struct RaceFixture {
  RaceFixture() {
    path.set(true, "net-bench", false, false);
    manager = std::make_unique<OriginRouteManager>(cache, path,
                                                   &DirectTCPReachabilityProbe::racingProbe);
  }
  // Forgets the hot and the remembered route, so that the next call races from nothing.
  void forgetRoutes() {
    manager->invalidateHotRoute(std::nullopt);
    cache->reset();
  }
  std::shared_ptr<OriginRouteCache> cache = std::make_shared<OriginRouteCache>();
  ManualNetworkPathSource path;
  std::unique_ptr<OriginRouteManager> manager;
};

bool neverARouteFailure(const std::exception_ptr&) { return false; }

void BM_SelectHotRoute(benchmark::State& state) {
  BenchListener listener;
  RaceFixture fixture;
  const std::vector<OriginRouteCandidate> candidates{{V3RouteKind::lan, loopbackURL(listener.port())},
                                                     {V3RouteKind::relay, "https://relay.invalid/t/1"}};
  const auto noop = [](const OriginRouteCandidate&) { return 0; };
  fixture.manager->perform(std::nullopt, candidates, 5, neverARouteFailure, noop);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.manager->perform(std::nullopt, candidates, 5, neverARouteFailure, noop).value);
  }
}
BENCHMARK(BM_SelectHotRoute)->Unit(benchmark::kMicrosecond);

void BM_SelectColdReachableLan(benchmark::State& state) {
  BenchListener listener;
  RaceFixture fixture;
  const std::vector<OriginRouteCandidate> candidates{{V3RouteKind::lan, loopbackURL(listener.port())},
                                                     {V3RouteKind::publicInternet, "http://127.0.0.1:9"},
                                                     {V3RouteKind::relay, "https://relay.invalid/t/1"}};
  const std::int64_t threadsBefore = countEntries("/proc/self/task");
  const std::int64_t descriptorsBefore = countEntries("/proc/self/fd");
  std::int64_t threads = 0;
  std::int64_t descriptors = 0;
  for (auto _ : state) {
    fixture.forgetRoutes();
    fixture.manager->perform(std::nullopt, candidates, 5, neverARouteFailure, [&](const OriginRouteCandidate&) {
      threads = countEntries("/proc/self/task") - threadsBefore;
      descriptors = countEntries("/proc/self/fd") - descriptorsBefore;
      return 0;
    });
  }
  state.counters["race_threads"] = static_cast<double>(threads);
  state.counters["race_fds"] = static_cast<double>(descriptors);
}

void BM_SelectRelayPastABlackHoledLan(benchmark::State& state) {
  BenchBlackHole hole;
  RaceFixture fixture;
  const std::vector<OriginRouteCandidate> candidates{{V3RouteKind::lan, loopbackURL(hole.port())},
                                                     {V3RouteKind::relay, "https://relay.invalid/t/1"}};
  const std::int64_t threadsBefore = countEntries("/proc/self/task");
  const std::int64_t descriptorsBefore = countEntries("/proc/self/fd");
  std::int64_t threads = 0;
  std::int64_t descriptors = 0;
  for (auto _ : state) {
    fixture.forgetRoutes();
    fixture.manager->perform(std::nullopt, candidates, 5, neverARouteFailure, [&](const OriginRouteCandidate&) {
      threads = countEntries("/proc/self/task") - threadsBefore;
      descriptors = countEntries("/proc/self/fd") - descriptorsBefore;
      return 0;
    });
  }
  state.counters["race_threads"] = static_cast<double>(threads);
  state.counters["race_fds"] = static_cast<double>(descriptors);
}
BENCHMARK(BM_SelectRelayPastABlackHoledLan)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_BareTCPConnect(benchmark::State& state) {
  BenchListener listener;
  for (auto _ : state) {
    const int fd = connectToLoopback(listener.port(), true);
    ::close(fd);
  }
}
// Ours and its anchor alternate, round after round (support/BenchPairs.h), so that both meet the
// same minute of this shared machine.
const bool coldRoundsRegistered = registerAlternatingRounds(
    {{"coldLan/ours", BM_SelectColdReachableLan},
     {"coldLan/bareConnect", BM_BareTCPConnect}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMicrosecond); });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
