// The phone's GET of a 50 000-item snapshot from the agent's own executable over pinned HTTPS,
// beside curl fetching the same URL with the certificate as its trust store (--cacert) in the same
// run. Three figures: the plain answer through the socket loader, the same with curl, and the
// sealed and signed answer a paired phone receives and opens; each reports the peak heap the
// program held above its level before the GET. Each side makes one untimed GET first; curl fetches
// over one connection in one process, timed by its own clock. Three alternating rounds.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/time/Clock.h"
#include "support/BenchHeapCounter.h"
#include "support/BenchPairs.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace {

constexpr int itemCount = 50'000;
constexpr int filesPerFolder = 500;
constexpr const char* bearerToken = "bench-snapshot-token";

// The agent serving 100 folders of 500 empty files, with a phone paired to it, for the whole program.
class SnapshotAgent {
 public:
  static SnapshotAgent& shared() {
    static SnapshotAgent agent;
    return agent;
  }

  const std::string& problem() const { return problem_; }
  testing::RunningAgent& agent() { return agent_; }
  const testing::PairedPhone& phone() const { return *phone_; }
  std::size_t servedItems() const { return servedItems_; }

  DirectLanEndpointConfig plainEndpoint() const {
    return {agent_.loopbackEndpoint(), bearerToken, NetworkTransferPolicy::onDemand(), std::nullopt,
            DirectLanServerTrustPolicy{agent_.certificateSHA256Hex()}, std::nullopt};
  }

 private:
  SnapshotAgent()
      : agent_([](const testing::TemporaryFolder& home) {
          for (int folder = 0; folder < itemCount / filesPerFolder; ++folder) {
            const auto path = home.folder("Served") / ("folder-" + std::to_string(folder));
            std::filesystem::create_directories(path);
            for (int file = 0; file < filesPerFolder; ++file) std::ofstream(path / ("file-" + std::to_string(file) + ".txt"));
          }
          const auto tokenFile = home.write("lan-api-token", std::string(bearerToken) + "\n", 0600);
          return std::vector<std::string>{"--disable-lazy-index", "--disable-file-events", "--lan-api-allow-bearer",
                                          "--lan-api-token-file", tokenFile.string()};
        }) {
    if (!agent_.ready()) {
      problem_ = agent_.problem();
      return;
    }
    phone_.emplace(agent_);
    if (!phone_->paired()) {
      problem_ = phone_->problem();
      return;
    }
    // The first scan of 50 000 files takes a while; the route answers 5xx until it is done.
    const DirectLanSnapshotDownloader downloader(plainEndpoint(), DirectLanSnapshotDownloader::standardDataLoader(plainEndpoint()),
                                                 nullptr, [] { return SystemClock::shared().now(); },
                                                 {600, {500'000'000}});
    for (int attempt = 0; attempt < 600 && servedItems_ < static_cast<std::size_t>(itemCount); ++attempt) {
      try {
        servedItems_ = downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1).items.size();
      } catch (const std::exception& error) {
        problem_ = error.what();
      }
      if (servedItems_ < static_cast<std::size_t>(itemCount)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    problem_ = servedItems_ >= static_cast<std::size_t>(itemCount) ? "" : "the snapshot never held every item: " + problem_;
  }

  testing::RunningAgent agent_;
  std::optional<testing::PairedPhone> phone_;
  std::size_t servedItems_ = 0;
  std::string problem_;
};

void reportPeak(benchmark::State& state, long long before, std::size_t bytes) {
  state.counters["peakHeapMiB"] = static_cast<double>(benchPeakBytes.load() - before) / (1024.0 * 1024.0);
  state.counters["answerMiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void fetchWith(benchmark::State& state, const DirectLanEndpointConfig& endpoint) {
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                               std::make_shared<DirectPairedRequestInMemorySequence>(),
                                               [] { return SystemClock::shared().now(); }, {});
  downloader.getJSONData("snapshot", "v1", "application/json", 1);  // untimed, as curl's first transfer
  const long long before = benchLiveBytes.load();
  benchPeakBytes.store(before);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto body = downloader.getJSONData("snapshot", "v1", "application/json", 1);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  reportPeak(state, before, bytes);
}

void pinnedSocketLoaderPlain(benchmark::State& state) {
  auto& fixture = SnapshotAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  fetchWith(state, fixture.plainEndpoint());
}

void curlCacertSameURL(benchmark::State& state) {
  auto& fixture = SnapshotAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  // The token travels in a header file, never on the command line.
  const auto headers = fixture.agent().home().write("curl-headers", std::string("Authorization: Bearer ") + bearerToken + "\n", 0600);
  // One curl process fetches the answer once untimed and then once per iteration over the same
  // connection, into /dev/null (ours keeps it in memory, neither writes a file); each GET is timed by
  // curl's own clock, so its process start and first handshake do not count.
  const std::string url = fixture.agent().loopbackEndpoint() + "/kestrova/v1/snapshot";
  std::vector<std::string> arguments = {"curl", "--silent", "--fail", "--noproxy", "*", "--cacert",
                                        fixture.agent().certificatePath(), "-H", "@" + headers.string(),
                                        "-w", "%{time_total} %{size_download}\n"};
  const auto transfers = static_cast<int>(state.max_iterations) + 1;
  for (int transfer = 0; transfer < transfers; ++transfer) {
    arguments.insert(arguments.end(), {"-o", "/dev/null", url});
  }
  const auto run = testing::runTool(fixture.agent().home().path(), arguments);
  if (run.exitStatus != 0) return state.SkipWithError("curl failed");
  std::istringstream lines(run.output);
  std::vector<double> seconds;
  double size = 0;
  for (double time = 0; lines >> time >> size;) seconds.push_back(time);
  if (static_cast<int>(seconds.size()) != transfers) return state.SkipWithError("curl did not time every transfer");
  std::size_t next = 1;
  for (auto _ : state) state.SetIterationTime(seconds[next++]);
  state.counters["answerMiB"] = size / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void pinnedSocketLoaderSealed(benchmark::State& state) {
  auto& fixture = SnapshotAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  fetchWith(state, fixture.phone().endpointConfig());
}

// Ours (plain, then sealed) and curl alternate, round after round (support/BenchPairs.h), so that all
// meet the same minute of this shared machine.
const bool downloadRoundsRegistered = registerAlternatingRounds(
    {{"plain/ours", pinnedSocketLoaderPlain},
     {"plain/curl", curlCacertSameURL, [](benchmark::internal::Benchmark* run) { run->UseManualTime(); }},
     {"sealed/ours", pinnedSocketLoaderSealed}},
    [](benchmark::internal::Benchmark* run) { run->Iterations(10)->Unit(benchmark::kMillisecond); });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
