#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanAppGroupRouteExecutor.h"
#include "platform/keystore/InMemoryKeyStore.h"
#include "support/BenchBlackHole.h"
#include "support/BenchLoopbackListener.h"
#include "support/BenchPairs.h"

// What running an operation through the route executor costs on top of the operation: `perform`
// with a warm route and an operation that does nothing, beside the same operation called directly;
// and a cold route choice whose first LAN address never answers (its handshakes are dropped) while
// the second listens, which the race should settle well inside the 5 s selection budget.

namespace kestrova {
namespace {

// One origin's pairing in an app group of its own: a plain HTTP primary address with a bearer token,
// and the stored addresses behind it.
class PairedAppGroup {
 public:
  PairedAppGroup(const std::string& primary, const std::vector<DirectPairingEndpoint>& others) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    folders_ = {folder_ / "config", folder_ / "data"};
    auto defaults = OriginScope::legacy().defaults(folders_);
    defaults->setString(DirectLanAppGroupConfigKeys::endpointURL, primary);
    defaults->setString(DirectLanAppGroupConfigKeys::bearerToken, "bench-token");
    defaults->setData(DirectLanAppGroupConfigKeys::endpointCandidates, *DirectPairingEndpoint::encodeList(others));
    path_.set(true, "net-bench", false, false);
  }
  ~PairedAppGroup() {
    background_->drain();
    std::filesystem::remove_all(folder_);
  }

  // An executor over a fresh route manager (no hot or remembered route) with the TCP probe.
  DirectLanAppGroupRouteExecutor executor() {
    DirectLanAppGroupRouteExecutor::Options options;
    options.manager = std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), path_,
                                                           &DirectTCPReachabilityProbe::racingProbe);
    options.background = background_;
    options.endpointListRefresher = std::make_shared<DirectEndpointListRefresher>();
    options.credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
    return DirectLanAppGroupRouteExecutor(
        DirectLanAppGroupConfigReader::forScope(OriginScope::legacy(), std::make_shared<InMemoryKeyStore>(), folders_), options);
  }

 private:
  std::filesystem::path folder_;
  UserDefaultsFolders folders_;
  ManualNetworkPathSource path_;
  std::shared_ptr<DirectRouteBackgroundQueue> background_ = std::make_shared<DirectRouteBackgroundQueue>();
};

int noOperation(const DirectLanEndpointConfig& config) { return static_cast<int>(config.baseURL.size()); }

void BM_PerformOverAWarmRoute(benchmark::State& state) {
  BenchListener listener;
  PairedAppGroup appGroup(loopbackURL(listener.port()), {});
  const auto executor = appGroup.executor();
  executor.perform(noOperation);
  for (auto _ : state) benchmark::DoNotOptimize(executor.perform(noOperation));
}

void BM_TheOperationCalledDirectly(benchmark::State& state) {
  DirectLanEndpointConfig config;
  config.baseURL = "http://127.0.0.1:8080";
  for (auto _ : state) {
    benchmark::DoNotOptimize(config);
    benchmark::DoNotOptimize(noOperation(config));
  }
}
// Ours and its anchor alternate, round after round (support/BenchPairs.h), so that both meet the
// same minute of this shared machine.
const bool routeRoundsRegistered = registerAlternatingRounds(
    {{"warm/ours", BM_PerformOverAWarmRoute},
     {"warm/direct", BM_TheOperationCalledDirectly}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMicrosecond); });

void BM_ColdRouteChoiceWithTheFirstLanAddressSilent(benchmark::State& state) {
  BenchBlackHole silent;
  BenchListener listener;
  PairedAppGroup appGroup(loopbackURL(silent.port()), {{DirectPairingEndpointKind::lan, loopbackURL(listener.port())}});
  std::string chosen;
  for (auto _ : state) {
    const auto executor = appGroup.executor();
    chosen = executor.perform([](const DirectLanEndpointConfig& config) { return config.baseURL; });
  }
  state.SetLabel(chosen == loopbackURL(listener.port()) ? "the listening address" : "unexpected: " + chosen);
}
BENCHMARK(BM_ColdRouteChoiceWithTheFirstLanAddressSilent)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
