// A 1 GiB file from the phone to the agent's own executable over loopback TLS, two ways, beside one
// anchor, in alternating rounds of one run (engine, anchor, mutation client; three rounds):
//   EngineUpload1GiB          time = the provider engine's create of a new file from the file: the
//                             upload start, 2048 chunks of 512 KiB through the keep-alive transport
//                             (each sealed, signed, checked, opened) and the commit; no content cache
//   MutationClientUpload1GiB  time = the direct-LAN mutation client's create of a new file from the
//                             same file: its hash pass, 256 sealed chunks of 4 MiB and the commit,
//                             to a second agent run without the folder index (the file routes'
//                             chunked uploads are refused while the index serves V3)
//   CurlPutToNginx1GiB        the anchor: curl -T of the same file over loopback HTTPS to nginx,
//                             whose WebDAV PUT stores the body, then an fsync of the stored file and
//                             its folder (support/BenchNginxPut.h)
// Like with like: both sides read the same source file (made once from patterned 1 MiB blocks in
// shared memory, so that no writeback of it lands in the timings); both store on the same file
// system (nginx's folders sit in the agent's home, beside its served folder) and both end with the
// file flushed to the device (the agent's commit syncs the file and its folder before it answers;
// the anchor's fsyncs are timed). Each side uploads once untimed before its first round, every
// upload starts after a `sync`, and each stored file is removed outside the timing.
// Counters: MB/s; cpuMsPerMB, the sending side's CPU time per MB (this process, every thread; or
// curl); serverCpuMsPerMB, the receiving side's (the agent's process, or nginx); peakHeapMiB, the
// heap held above its level before the first iteration, at most; the cores and the load.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanMutationClient.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "support/BenchHeapCounter.h"
#include "support/BenchMachine.h"
#include "support/BenchNginxPut.h"
#include "support/BenchPairs.h"
#include "support/BenchProcessStats.h"
#include "support/BenchScratchFolder.h"
#include "support/Eventually.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kTotal = 1024 * kMiB;

// One agent, one paired phone, one engine and one source file for the whole program.
class Bench {
 public:
  Bench() {
    if (!agent_.ready()) {
      problem_ = agent_.problem();
      return;
    }
    if (!fileRouteAgent_.ready()) {
      problem_ = fileRouteAgent_.problem();
      return;
    }
    phone_ = std::make_unique<testing::PairedPhone>(agent_);
    fileRoutePhone_ = std::make_unique<testing::PairedPhone>(fileRouteAgent_);
    if (!phone_->paired() || !fileRoutePhone_->paired()) {
      problem_ = phone_->paired() ? fileRoutePhone_->problem() : phone_->problem();
      return;
    }
    std::vector<char> block(static_cast<std::size_t>(kMiB));
    for (std::size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>((index * 31 + 7) & 0xff);
    std::FILE* file = std::fopen(source_.c_str(), "wb");
    if (file == nullptr) {
      problem_ = "cannot write " + source_.string();
      return;
    }
    for (std::int64_t written = 0; written < kTotal; written += kMiB) {
      // Each block differs in its first bytes, so no two blocks of the file are the same.
      std::snprintf(block.data(), 32, "block %08lld", static_cast<long long>(written / kMiB));
      std::fwrite(block.data(), 1, block.size(), file);
    }
    std::fclose(file);

    path_.set(true, "wifi-1", false, false);
    routes_.emplace(std::make_shared<OriginRouteCache>(), path_, [](const std::string&, double, std::stop_token) { return true; });
    const V3Client client(std::make_shared<V3KeepAliveTransport>(
                              V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{
                                                 V3RouteCandidate{V3RouteKind::lan, phone_->endpointConfig()}}),
                                             *routes_),
                              std::make_shared<V3NetworkHTTPExecutor>(*pool_),
                              std::make_shared<DirectPairedRequestInMemorySequence>()),
                          "bench");
    V3ProviderEngine::Setup setup;
    setup.store = SQLiteProviderLocalIndex::inMemory(0);
    setup.client = client;
    engine_ = std::make_unique<V3ProviderEngine>(std::move(setup));
    std::string lastFailure = "the index is not ready";
    const bool ready = testing::eventually(
        [&] {
          try {
            const auto hello = client.hello();
            if (hello.index.state != V3IndexState::ready || hello.roots.empty()) return false;
            root_ = hello.roots.front().rootItemID;
            engine_->ensureHello(true);
            return true;
          } catch (const std::exception& error) {
            lastFailure = error.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
          }
        },
        std::chrono::seconds(60));
    if (!ready) problem_ = "hello: " + lastFailure;
  }
  ~Bench() { std::filesystem::remove(source_); }

  const std::string& problem() const { return problem_; }
  const std::filesystem::path& source() const { return source_; }
  const ItemID& root() const { return *root_; }
  V3ProviderEngine& engine() { return *engine_; }
  const testing::PairedPhone& fileRoutePhone() const { return *fileRoutePhone_; }

  // The root of the file-route agent, from its snapshot.
  ItemID fileRouteRoot() const {
    const auto endpoint = fileRoutePhone_->endpointConfig();
    const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                                 std::make_shared<DirectPairedRequestInMemorySequence>(),
                                                 [] { return SystemClock::shared().now(); }, {120, {250'000'000}});
    return downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1).roots.at(0).rootItemID;
  }

  std::string nextName() { return "upload-" + std::to_string(++uploads_) + ".bin"; }
  void removeServed(const std::string& name) {
    std::filesystem::remove(agent_.home() / "Served" / name);
    std::filesystem::remove(fileRouteAgent_.home() / "Served" / name);
  }

  // The agent's process that serves the engine, or the file routes' one.
  std::optional<pid_t> agentPid(bool fileRoutes) const {
    return benchChildProcess("KestrovaAgent", (fileRoutes ? fileRouteAgent_ : agent_).stateFolder().string());
  }

  // nginx storing into a folder in the agent's home, on the agent's file system; made at first use.
  BenchNginxPut& nginx() {
    if (!nginx_) nginx_ = std::make_unique<BenchNginxPut>(agent_.home() / "nginx");
    return *nginx_;
  }

  static Bench& shared() {
    static Bench made;
    return made;
  }

 private:
  // The V3 routes need the agent's folder index; with the index on, the agent refuses the file
  // routes' chunked uploads (426), so the mutation client writes to a second agent without it.
  testing::RunningAgent agent_;
  testing::RunningAgent fileRouteAgent_{
      [](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; }};
  std::unique_ptr<testing::PairedPhone> phone_;
  std::unique_ptr<testing::PairedPhone> fileRoutePhone_;
  BenchScratchFolder scratch_{(benchSourceFolderBase(kTotal) / "kestrova-v3-engine-upload").string()};
  std::filesystem::path source_ = scratch_.path() / "source.bin";
  ManualNetworkPathSource path_;
  std::optional<OriginRouteManager> routes_;
  std::shared_ptr<DirectLanKeepAlivePool> pool_ = DirectLanKeepAlivePool::make();
  std::unique_ptr<V3ProviderEngine> engine_;
  std::optional<ItemID> root_;
  std::unique_ptr<BenchNginxPut> nginx_;
  std::string problem_;
  int uploads_ = 0;
};

// Once per side and program: the upload before its first timed round, untimed.
struct WarmedUp {
  bool engine = false;
  bool mutationClient = false;
  bool nginx = false;
};
WarmedUp warmedUp;

void report(benchmark::State& state, double cpu, double serverCpu) {
  const double megabytes = static_cast<double>(state.iterations() * kTotal) / 1e6;
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kTotal) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpuMsPerMB"] = cpu * 1000.0 / megabytes;
  state.counters["serverCpuMsPerMB"] = serverCpu * 1000.0 / megabytes;
  benchRecordMachine(state);
}

// Runs `upload` once per iteration under the counters; it creates the named file and throws on failure.
template <class Upload>
void measure(benchmark::State& state, bool fileRoutes, bool& warm, Upload&& upload) {
  Bench& bench = Bench::shared();
  if (!bench.problem().empty()) return state.SkipWithError(bench.problem().c_str());
  const auto agent = bench.agentPid(fileRoutes);
  try {
    if (!warm) {
      const std::string name = bench.nextName();
      upload(bench, name);
      bench.removeServed(name);
      warm = true;
    }
  } catch (const std::exception& error) {
    return state.SkipWithError(error.what());
  }
  const long long heapBefore = benchLiveBytes.load();
  benchPeakBytes.store(heapBefore);
  double cpu = 0;
  double agentCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::sync();
    const std::string name = bench.nextName();
    state.ResumeTiming();
    const double started = benchOwnCpuSeconds();
    const double agentStarted = agent ? benchProcessCpuSeconds(*agent) : 0;
    try {
      upload(bench, name);
    } catch (const std::exception& error) {
      return state.SkipWithError(error.what());
    }
    cpu += benchOwnCpuSeconds() - started;
    if (agent) agentCpu += benchProcessCpuSeconds(*agent) - agentStarted;
    state.PauseTiming();
    bench.removeServed(name);
    state.ResumeTiming();
  }
  report(state, cpu, agentCpu);
  state.counters["peakHeapMiB"] = static_cast<double>(benchPeakBytes.load() - heapBefore) / static_cast<double>(kMiB);
}

void EngineUpload1GiB(benchmark::State& state) {
  measure(state, false, warmedUp.engine, [](Bench& bench, const std::string& name) {
    benchmark::DoNotOptimize(bench.engine().create(bench.root(), name, V3ItemKind::file, std::optional(bench.source()), {}));
  });
}

void MutationClientUpload1GiB(benchmark::State& state) {
  std::optional<ItemID> root;
  if (Bench::shared().problem().empty()) {
    try {
      root = Bench::shared().fileRouteRoot();
    } catch (const std::exception& error) {
      return state.SkipWithError(error.what());
    }
  }
  measure(state, true, warmedUp.mutationClient, [&](Bench& bench, const std::string& name) {
    const DirectLanMutationClient client(bench.fileRoutePhone().endpointConfig(), std::nullopt,
                                         std::make_shared<DirectPairedRequestInMemorySequence>());
    benchmark::DoNotOptimize(client.createFileContent(*root, name, bench.source()));
  });
}

void CurlPutToNginx1GiB(benchmark::State& state) {
  Bench& bench = Bench::shared();
  if (!bench.problem().empty()) return state.SkipWithError(bench.problem().c_str());
  BenchNginxPut& nginx = bench.nginx();
  if (!nginx.problem().empty()) return state.SkipWithError(nginx.problem().c_str());
  if (!warmedUp.nginx) {
    const std::string name = bench.nextName();
    if (!nginx.put(bench.source(), name)) return state.SkipWithError("curl or nginx failed");
    nginx.remove(name);
    warmedUp.nginx = true;
  }
  const double curlBefore = nginx.clientCpuSeconds();
  const double nginxBefore = nginx.serverCpuSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    ::sync();
    const std::string name = bench.nextName();
    state.ResumeTiming();
    if (!nginx.put(bench.source(), name)) return state.SkipWithError("curl, nginx or the flush failed");
    state.PauseTiming();
    nginx.remove(name);
    state.ResumeTiming();
  }
  report(state, nginx.clientCpuSeconds() - curlBefore, nginx.serverCpuSeconds() - nginxBefore);
}

const bool roundsRegistered = registerAlternatingRounds(
    {{"EngineUpload1GiB", EngineUpload1GiB},
     {"CurlPutToNginx1GiB", CurlPutToNginx1GiB},
     {"MutationClientUpload1GiB", MutationClientUpload1GiB}},
    [](benchmark::internal::Benchmark* benchmark) {
      benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
