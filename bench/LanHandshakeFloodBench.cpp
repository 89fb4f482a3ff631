// A paired phone's fresh calls to the agent's HTTPS listener beside peers that hold or churn
// handshake places, 80 calls a row, each on a connection of its own:
//   TwoPieceHello/limit:<n>  the phone's ClientHello in two pieces 0.3 s apart (as over a lossy
//                            link) beside 16 addresses x 68 connections that send one byte of a TLS
//                            record and stop (reconnecting once closed); the agent under
//                            `prlimit --nofile=n:n`, or the bench's own limit for "none"
//   ReplayedHello            the phone's own client beside a recorded ClientHello played back from
//                            64 addresses x 4, each connection stalled after it (again once closed)
// Counters: answered (of 80); for ReplayedHello also the agent's handshake threads at their peak
// during the calls and 3 s after the replays stopped. The agent is its own executable (`--run`, LAN
// API); KESTROVA_HANDSHAKE_FLOOD_AGENT names another build of it to measure with the same program.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "agent/server/ChurningPeers.h"
#include "agent/server/LanTLSTestSupport.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::ChurningPeers;
using testing::TLSTestClient;

constexpr int kCalls = 80;
const std::string kHandshakeThreadName = "lan-api.tls-hs";

// The launcher that runs the agent under `limit` descriptors (0: none), the other build in place of
// this one's when KESTROVA_HANDSHAKE_FLOOD_AGENT names it.
std::vector<std::string> launcher(int limit) {
  std::vector<std::string> command;
  if (limit > 0) {
    const std::string nofile = std::to_string(limit);
    command = {"/usr/bin/prlimit", "--nofile=" + nofile + ":" + nofile, "--"};
  }
  const char* other = std::getenv("KESTROVA_HANDSHAKE_FLOOD_AGENT");
  if (other != nullptr && *other != '\0') command.insert(command.end(), {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", other});
  return command;
}

std::vector<std::string> withoutIndex(const testing::TemporaryFolder&) { return {"--disable-lazy-index"}; }

void raiseOwnDescriptorLimit() {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return;
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
}

bool answeredWithTheHelloInTwoPieces(std::uint16_t port, const testing::SimulatedPhone& signer,
                                     std::uint64_t sequence) {
  TLSTestClient client;
  if (!client.connectTCPOnly(port, 5s) || !client.handshakeWithClientHelloInTwoPieces(60, 300ms)) return false;
  const auto sent = signer.send("GET", "/kestrova/v2/endpoints", "", sequence, SystemClock::shared().now());
  if (!client.send(testing::SimulatedPhone::wire(sent))) return false;
  const auto answer = client.readAnswer();
  return answer && answer->starts_with("HTTP/1.1 200 ");
}

void BM_TwoPieceHello(benchmark::State& state) {
  raiseOwnDescriptorLimit();
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testing::RunningAgent agent(withoutIndex, launcher(limit));
    if (!agent.ready()) return state.SkipWithError(agent.problem().c_str());
    const testing::PairedPhone phone(agent);
    if (!phone.paired()) return state.SkipWithError(phone.problem().c_str());
    const auto signer = signerOf(phone);
    ChurningPeers flood(agent.httpsPort(), ChurningPeers::Kind::oneByte, ChurningPeers::addresses(16), 68);
    testing::eventually([&] { return flood.connections() >= flood.peers(); });
    int answered = 0;
    for (int call = 1; call <= kCalls; ++call) {
      if (answeredWithTheHelloInTwoPieces(agent.httpsPort(), signer, static_cast<std::uint64_t>(call))) ++answered;
    }
    state.counters["answered"] = answered;
    state.counters["turned_over"] = flood.ended();
  }
}
BENCHMARK(BM_TwoPieceHello)->ArgName("limit")->Arg(1024)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ReplayedHello(benchmark::State& state) {
  raiseOwnDescriptorLimit();
  for (auto _ : state) {
    testing::RunningAgent agent(withoutIndex, launcher(0));
    if (!agent.ready()) return state.SkipWithError(agent.problem().c_str());
    const testing::PairedPhone phone(agent);
    if (!phone.paired()) return state.SkipWithError(phone.problem().c_str());
    const auto endpoint = phone.endpointConfig();
    const DirectLanSnapshotDownloader downloader(
        endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
        std::make_shared<DirectPairedRequestInMemorySequence>(), [] { return SystemClock::shared().now(); }, {0, {}});
    const std::string recorded = testing::clientHelloRecords();
    int answered = 0;
    std::size_t peak = 0;
    {
      ChurningPeers replays(agent.httpsPort(), ChurningPeers::Kind::replayedClientHello, ChurningPeers::addresses(64),
                            4, recorded);
      testing::eventually([&] { return replays.connections() >= replays.peers(); });
      for (int call = 1; call <= kCalls; ++call) {
        try {
          downloader.getJSONData("endpoints", "v2", "application/json", static_cast<std::uint64_t>(call));
          ++answered;
        } catch (const std::exception&) {
        }
        peak = std::max(peak, testing::threadsNamed(agent.pid(), kHandshakeThreadName));
      }
    }
    std::this_thread::sleep_for(3s);
    state.counters["answered"] = answered;
    state.counters["hs_threads_peak"] = static_cast<double>(peak);
    state.counters["hs_threads_after_3s"] = static_cast<double>(testing::threadsNamed(agent.pid(), kHandshakeThreadName));
  }
}
BENCHMARK(BM_ReplayedHello)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
