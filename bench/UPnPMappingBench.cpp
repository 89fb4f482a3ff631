// One port-mapping maintenance pass of the agent against a real router (miniupnpd in a network
// namespace, as the router tests build it), beside `upnpc -a` of the same mapping, in the same run.
// The pass is measured without its SSDP listening (3 s by design): the search runs once before the
// loop and its locations are reused, so the figure is the HTTP and SOAP conversation itself
// (description, external address, entry lookup). Needs root; without it the run says why.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/setup/AgentUPnPPortMapper.h"
#include "agent/setup/AgentUPnPSystemNetwork.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/UPnPRouterNamespaces.h"

namespace kestrova {
namespace {

using testing::UPnPRouterNamespaces;

// The system network with the locations of one earlier search.
class RememberedSearch final : public AgentUPnPNetwork {
 public:
  std::vector<std::string> discover(const std::vector<std::string>& targets, double timeout) override {
    if (locations_.empty()) locations_ = system_.discover(targets, timeout);
    return locations_;
  }
  Response request(const std::string& url, const std::string& method,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::optional<Bytes>& body,
                   double timeout) override {
    return system_.request(url, method, headers, body, timeout);
  }

 private:
  AgentUPnPSystemNetwork system_;
  std::vector<std::string> locations_;
};

UPnPRouterNamespaces& router() {
  static UPnPRouterNamespaces namespaces;
  return namespaces;
}

void BM_MaintenancePassWithoutDiscoveryWait(benchmark::State& state) {
  if (!router().ready()) {
    state.SkipWithError(router().problem().c_str());
    return;
  }
  AgentUPnPPortMapper::Configuration configuration{9443, 8443, 3, 5,
                                                   [] { return std::vector<std::string>{UPnPRouterNamespaces::clientLAN}; },
                                                   AgentUPnPPortMapper::defaultInternalClient};
  AgentUPnPPortMapper mapper(configuration, std::make_shared<RememberedSearch>(), SystemClock::shared(), nullptr);
  const auto first = mapper.maintain("start");  // the search, and the mapping every later pass keeps
  if (first.lastResult == AgentUPnPResult::error) {
    state.SkipWithError(first.lastError.value_or("first pass failed").c_str());
    return;
  }
  for (auto _ : state) {
    const auto status = mapper.maintain("hourly");
    if (status.lastResult != AgentUPnPResult::ok) state.SkipWithError(status.lastError.value_or("not ok").c_str());
  }
  benchRecordMachine(state);
}

void BM_UpnpcAddOfTheSameMapping(benchmark::State& state) {
  if (!router().ready()) {
    state.SkipWithError(router().problem().c_str());
    return;
  }
  for (auto _ : state) {
    const auto result = router().upnpc({"-e", "Kestrova HTTPS", "-a", UPnPRouterNamespaces::clientLAN, "8443", "9443", "TCP", "0"});
    if (!result.succeeded()) state.SkipWithError(result.standardError.c_str());
  }
  benchRecordMachine(state);
}

// Ours and upnpc alternate, round after round (support/BenchPairs.h), so that both meet the same minute
// of this shared machine. upnpc still makes its own search and starts a process each call.
const bool upnpRoundsRegistered = registerAlternatingRounds(
    {{"pass/ours", BM_MaintenancePassWithoutDiscoveryWait}, {"add/upnpc", BM_UpnpcAddOfTheSameMapping}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMillisecond)->Iterations(20); });

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Every socket of the run, the agent's and upnpc's, belongs to the LAN host.
  if (kestrova::router().ready() && !kestrova::router().enterClient()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
