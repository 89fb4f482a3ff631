// File contents from the agent's own executable into the phone's client. The plain stream of a
// 1 GiB file over a pinned TLS connection through the streaming client, beside curl fetching the
// same URL with the certificate as its trust store (--cacert) into /dev/null in the same run; the
// whole downloadContent of that file into a snapshot folder (the default streaming road of a
// downloader built with the standard data loader) beside curl writing the same URL into a file; and a
// 64 MiB file in sealed 1 MiB windows, with keep-alive on (one connection for every window) and off
// (a connection and handshake per window). The stream reports the peak heap held above its level
// before the transfer; the windows report this process's CPU time per MiB (the agent's own work is
// not counted).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanNWStreamingRequest.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/time/Clock.h"
#include "support/BenchHeapCounter.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t streamBytes = 1024 * kMiB;
constexpr std::int64_t windowedBytes = 64 * kMiB;
constexpr const char* bearerToken = "bench-content-token";

// Writes `size` bytes of a repeating 1 MiB pattern.
void writePatterned(const std::filesystem::path& file, std::int64_t size) {
  std::string block(static_cast<std::size_t>(kMiB), '\0');
  for (std::size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>((index * 31 + 7) & 0xFF);
  std::ofstream out(file, std::ios::binary);
  for (std::int64_t written = 0; written < size; written += kMiB) out.write(block.data(), static_cast<std::streamsize>(kMiB));
}

// The agent serving the two files, with a phone paired to it, for the whole program.
class ContentAgent {
 public:
  static ContentAgent& shared() {
    static ContentAgent agent;
    return agent;
  }

  const std::string& problem() const { return problem_; }
  testing::RunningAgent& agent() { return agent_; }
  const testing::PairedPhone& phone() const { return *phone_; }
  const ProviderItemSnapshot& streamed() const { return *streamed_; }
  const ProviderItemSnapshot& windowed() const { return *windowed_; }

  DirectLanEndpointConfig plainEndpoint() const {
    return {agent_.loopbackEndpoint(), bearerToken, NetworkTransferPolicy::onDemand(), std::nullopt,
            DirectLanServerTrustPolicy{agent_.certificateSHA256Hex()}, std::nullopt};
  }

 private:
  ContentAgent()
      : agent_([](const testing::TemporaryFolder& home) {
          writePatterned(home.folder("Served") / "streamed.bin", streamBytes);
          writePatterned(home.folder("Served") / "windowed.bin", windowedBytes);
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
    // The route answers 5xx until the first scan has exported the snapshot.
    const DirectLanSnapshotDownloader downloader(plainEndpoint(), DirectLanSnapshotDownloader::standardDataLoader(plainEndpoint()),
                                                 nullptr, [] { return SystemClock::shared().now(); }, {240, {500'000'000}});
    try {
      for (const auto& item : downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1).items) {
        if (item.name == "streamed.bin") streamed_ = item;
        if (item.name == "windowed.bin") windowed_ = item;
      }
    } catch (const std::exception& error) {
      problem_ = error.what();
      return;
    }
    if (!streamed_ || !windowed_) problem_ = "the snapshot does not hold both files";
  }

  testing::RunningAgent agent_;
  std::optional<testing::PairedPhone> phone_;
  std::optional<ProviderItemSnapshot> streamed_;
  std::optional<ProviderItemSnapshot> windowed_;
  std::string problem_;
};

std::string contentPath(const ProviderItemSnapshot& item) { return "files/" + item.itemID.rawValue() + "/content"; }

// Counts the body and keeps nothing, as curl's -o /dev/null does.
struct DiscardingHandler final : DirectLanStreamingResponseHandler {
  int status = 0;
  std::int64_t bytes = 0;
  void receive(const DirectLanHTTPResponse& response) override { status = response.statusCode; }
  void receive(ByteView body) override { bytes += static_cast<std::int64_t>(body.size()); }
};

void plainStreamOverPinnedTLS(benchmark::State& state) {
  auto& fixture = ContentAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  const auto endpoint = fixture.plainEndpoint();
  const DirectLanSnapshotDownloader downloader(endpoint, {}, nullptr, [] { return SystemClock::shared().now(); });
  const long long before = benchLiveBytes.load();
  benchPeakBytes.store(before);
  for (auto _ : state) {
    DiscardingHandler handler;
    DirectLanNWStreamingRequest request(downloader.makeRequest(contentPath(fixture.streamed()), "v1", 1).urlRequest,
                                        std::nullopt, endpoint.serverTrustPolicy, handler);
    request.run();
    if (handler.status != 200 || handler.bytes != streamBytes) return state.SkipWithError("the stream came back short");
  }
  state.counters["peakHeapMiB"] = static_cast<double>(benchPeakBytes.load() - before) / static_cast<double>(kMiB);
  state.SetBytesProcessed(state.iterations() * streamBytes);
}
BENCHMARK(plainStreamOverPinnedTLS)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void curlCacertSameURL(benchmark::State& state) {
  auto& fixture = ContentAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  // The token travels in a header file, never on the command line.
  const auto headers = fixture.agent().home().write("curl-headers", std::string("Authorization: Bearer ") + bearerToken + "\n", 0600);
  const std::vector<std::string> arguments = {
      "curl", "--silent", "--fail", "--noproxy", "*", "--cacert", fixture.agent().certificatePath(), "-H", "@" + headers.string(),
      "-o", "/dev/null", fixture.agent().loopbackEndpoint() + "/kestrova/v1/" + contentPath(fixture.streamed())};
  for (auto _ : state) {
    if (testing::runTool(fixture.agent().home().path(), arguments).exitStatus != 0) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * streamBytes);
}
BENCHMARK(curlCacertSameURL)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The phone's downloadContent of the 1 GiB file into a snapshot folder, written as it arrives.
void downloadContentIntoTheFolder(benchmark::State& state) {
  auto& fixture = ContentAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  const auto endpoint = fixture.plainEndpoint();
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), nullptr,
                                               [] { return SystemClock::shared().now(); });
  const auto folder = fixture.agent().home().folder("PhoneFolder");
  const long long before = benchLiveBytes.load();
  benchPeakBytes.store(before);
  for (auto _ : state) {
    const auto written = downloader.downloadContent(fixture.streamed(), folder, 1, false);
    state.PauseTiming();
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(written));
    std::filesystem::remove(written);
    state.ResumeTiming();
    if (size != streamBytes) return state.SkipWithError("the content came back short");
  }
  state.counters["peakHeapMiB"] = static_cast<double>(benchPeakBytes.load() - before) / static_cast<double>(kMiB);
  state.SetBytesProcessed(state.iterations() * streamBytes);
}
BENCHMARK(downloadContentIntoTheFolder)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void curlCacertIntoAFile(benchmark::State& state) {
  auto& fixture = ContentAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  const auto headers = fixture.agent().home().write("curl-headers", std::string("Authorization: Bearer ") + bearerToken + "\n", 0600);
  const auto output = fixture.agent().home().folder("CurlFolder") / "streamed.bin";
  const std::vector<std::string> arguments = {
      "curl", "--silent", "--fail", "--noproxy", "*", "--cacert", fixture.agent().certificatePath(), "-H", "@" + headers.string(),
      "-o", output.string(), fixture.agent().loopbackEndpoint() + "/kestrova/v1/" + contentPath(fixture.streamed())};
  for (auto _ : state) {
    if (testing::runTool(fixture.agent().home().path(), arguments).exitStatus != 0) return state.SkipWithError("curl failed");
    state.PauseTiming();
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(output));
    std::filesystem::remove(output);
    state.ResumeTiming();
    if (size != streamBytes) return state.SkipWithError("curl's file came back short");
  }
  state.SetBytesProcessed(state.iterations() * streamBytes);
}
BENCHMARK(curlCacertIntoAFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void sealedWindows(benchmark::State& state, bool keepAlive) {
  auto& fixture = ContentAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  const auto endpoint = fixture.phone().endpointConfig();
  const auto standard = DirectLanSnapshotDownloader::standardStreamingLoader(endpoint);
  const DirectLanStreamingLoader loader = [&](const DirectLanURLRequest& request, DirectLanStreamingResponseHandler& handler) {
    if (keepAlive) return standard(request, handler);
    DirectLanURLRequest closing = request;
    std::erase_if(closing.headers, [](const auto& field) { return field.first == DirectLanKeepAlive::requestHeader; });
    return standard(closing, handler);
  };
  const auto downloader = DirectLanSnapshotDownloader(endpoint, {}, std::make_shared<DirectPairedRequestInMemorySequence>(),
                                                      [] { return SystemClock::shared().now(); })
                              .withStreamingLoader(loader);
  const auto destination = fixture.agent().home() / "Phone" / "windowed.bin";
  std::filesystem::create_directories(destination.parent_path());
  DirectLanKeepAlivePool::shared().removeAll();
  double cpu = 0;
  for (auto _ : state) {
    auto partial = DirectLanPartialDownloadState::forDestination(fixture.windowed(), destination);
    partial.reset();
    const double started = cpuSeconds();
    downloader.downloadEncryptedWindows(contentPath(fixture.windowed()), partial, 1, true);
    cpu += cpuSeconds() - started;
    if (partial.resumeOffset != windowedBytes) return state.SkipWithError("the windows came back short");
    partial.reset();
  }
  state.counters["cpuMsPerMiB"] = cpu * 1000.0 / static_cast<double>(state.iterations() * (windowedBytes / kMiB));
  state.SetBytesProcessed(state.iterations() * windowedBytes);
}
BENCHMARK_CAPTURE(sealedWindows, keepAliveOn, true)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sealedWindows, keepAliveOff, false)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
