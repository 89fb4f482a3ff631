// A 1 GiB file from the phone to the agent's own executable over loopback TLS, two ways, in one run:
//   EngineUpload1GiB          time = the provider engine's create of a new file from the file: the
//                             upload start, 2048 chunks of 512 KiB through the keep-alive transport
//                             (each sealed, signed, checked, opened) and the commit; no content cache
//   MutationClientUpload1GiB  time = the direct-LAN mutation client's create of a new file from the
//                             same file: its hash pass, 256 sealed chunks of 4 MiB and the commit,
//                             to a second agent run without the folder index (the file routes'
//                             chunked uploads are refused while the index serves V3)
//   CurlPutToNginx1GiB        the anchor: curl -T of the same file over loopback HTTPS to nginx,
//                             whose WebDAV PUT stores the body (support/BenchNginxPut.h)
// Counters: MB/s; cpuMsPerMB, this process's CPU time (user and system, every thread) per MB sent
// (the agent's own work is not counted); peakHeapMiB, the heap held above its level before the
// first iteration, at most. The source file is made once from patterned 1 MiB blocks in shared
// memory (so the disk holds only the agent's staged bytes and its copy) and removed at the end;
// each upload's file is removed from the served folder after it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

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
#include "support/BenchNginxPut.h"
#include "support/BenchScratchFolder.h"
#include "support/Eventually.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kTotal = 1024 * kMiB;

// The scratch folder in shared memory when it has room for the source, else the temporary folder.
std::filesystem::path sourceFolderBase() {
  std::error_code error;
  const auto space = std::filesystem::space("/dev/shm", error);
  if (!error && space.available > static_cast<std::uintmax_t>(4 * kTotal)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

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
  BenchScratchFolder scratch_{(sourceFolderBase() / "kestrova-v3-engine-upload").string()};
  std::filesystem::path source_ = scratch_.path() / "source.bin";
  ManualNetworkPathSource path_;
  std::optional<OriginRouteManager> routes_;
  std::shared_ptr<DirectLanKeepAlivePool> pool_ = DirectLanKeepAlivePool::make();
  std::unique_ptr<V3ProviderEngine> engine_;
  std::optional<ItemID> root_;
  std::string problem_;
  int uploads_ = 0;
};

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `upload` once per iteration under the counters; it creates the named file and throws on failure.
template <class Upload>
void measure(benchmark::State& state, Upload&& upload) {
  Bench& bench = Bench::shared();
  if (!bench.problem().empty()) return state.SkipWithError(bench.problem().c_str());
  const long long heapBefore = benchLiveBytes.load();
  benchPeakBytes.store(heapBefore);
  double cpu = 0;
  for (auto _ : state) {
    const std::string name = bench.nextName();
    const double started = cpuSeconds();
    try {
      upload(bench, name);
    } catch (const std::exception& error) {
      return state.SkipWithError(error.what());
    }
    cpu += cpuSeconds() - started;
    state.PauseTiming();
    bench.removeServed(name);
    state.ResumeTiming();
  }
  const double megabytes = static_cast<double>(state.iterations() * kTotal) / 1e6;
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kTotal) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpuMsPerMB"] = cpu * 1000.0 / megabytes;
  state.counters["peakHeapMiB"] = static_cast<double>(benchPeakBytes.load() - heapBefore) / static_cast<double>(kMiB);
}

void EngineUpload1GiB(benchmark::State& state) {
  measure(state, [](Bench& bench, const std::string& name) {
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
  measure(state, [&](Bench& bench, const std::string& name) {
    const DirectLanMutationClient client(bench.fileRoutePhone().endpointConfig(), std::nullopt,
                                         std::make_shared<DirectPairedRequestInMemorySequence>());
    benchmark::DoNotOptimize(client.createFileContent(*root, name, bench.source()));
  });
}

void CurlPutToNginx1GiB(benchmark::State& state) {
  Bench& bench = Bench::shared();
  if (!bench.problem().empty()) return state.SkipWithError(bench.problem().c_str());
  BenchNginxPut nginx(bench.source().parent_path() / "nginx");
  if (!nginx.problem().empty()) return state.SkipWithError(nginx.problem().c_str());
  for (auto _ : state) {
    if (!nginx.put(bench.source(), bench.nextName())) return state.SkipWithError("curl or nginx failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kTotal) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(EngineUpload1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(MutationClientUpload1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(CurlPutToNginx1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
