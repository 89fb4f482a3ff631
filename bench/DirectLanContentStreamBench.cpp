// File contents from the agent's own executable into the phone's client, each beside an anchor of
// the same work measured in alternating rounds of the same run (support/BenchPairs.h):
//   - the plain stream of a 1 GiB file over a pinned TLS connection through the streaming client,
//     kept nowhere, beside curl fetching the same URL with the certificate as its trust store
//     (--cacert) into /dev/null; a new connection each, on both sides;
//   - the whole downloadContent of that file into a snapshot folder (the default streaming road of a
//     downloader built with the standard data loader) beside curl writing the same URL into a file;
//   - a 64 MiB file in sealed 1 MiB windows with keep-alive on, written into a file, beside curl
//     fetching the same 64 MiB file from nginx over HTTPS into a file in the same folder tree.
//     Both sides do the same work: one warm-up download first (ours on a fresh pooled connection,
//     curl as the first transfer of its process), then three timed downloads over the connection
//     the warm-up left open (ours from its pool; curl in the same process, checked to have made
//     no new connection), each written into a file on the same file system, unflushed on both
//     sides. curl's times are its own per-transfer totals, so its process start stays out.
// The windows with keep-alive off (a connection and handshake per window) run once, after the rounds.
// Counters: the stream's peak heap held above its level before the transfer; the windows' CPU time
// per MB of the phone side (this process, or curl) and of the serving side (the agent's process, or
// nginx), from getrusage and /proc/<pid>/stat, and the agent's peak resident memory so far; the
// cores and the load as each row ended.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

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
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchProcessStats.h"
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
  benchRecordMachine(state);
}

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
  benchRecordMachine(state);
}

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
  benchRecordMachine(state);
}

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
  benchRecordMachine(state);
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
  // With keep-alive the downloader's own loader, as a phone uses it (a caller's loader is used
  // alone, one window ahead at a time).
  auto downloader = DirectLanSnapshotDownloader(endpoint, {}, std::make_shared<DirectPairedRequestInMemorySequence>(),
                                                [] { return SystemClock::shared().now(); });
  if (!keepAlive) downloader = downloader.withStreamingLoader(loader);
  const auto destination = fixture.agent().home() / "Phone" / "windowed.bin";
  std::filesystem::create_directories(destination.parent_path());
  DirectLanKeepAlivePool::shared().removeAll();
  const auto agent = benchChildProcess("KestrovaAgent");
  // One download before the timed ones: in this virtual machine the first write to a page of
  // memory the guest has never used costs a fault in the host, which would land on the first timed
  // run's file writes (a millisecond and more a window) rather than on the road itself.
  {
    auto warmUp = DirectLanPartialDownloadState::forDestination(fixture.windowed(), destination);
    warmUp.reset();
    downloader.downloadEncryptedWindows(contentPath(fixture.windowed()), warmUp, 1, true);
    warmUp.reset();
  }
  double cpu = 0;
  double agentCpu = 0;
  for (auto _ : state) {
    auto partial = DirectLanPartialDownloadState::forDestination(fixture.windowed(), destination);
    partial.reset();
    const double started = benchOwnCpuSeconds();
    const double agentStarted = agent ? benchProcessCpuSeconds(*agent) : 0;
    downloader.downloadEncryptedWindows(contentPath(fixture.windowed()), partial, 1, true);
    cpu += benchOwnCpuSeconds() - started;
    if (agent) agentCpu += benchProcessCpuSeconds(*agent) - agentStarted;
    if (partial.resumeOffset != windowedBytes) return state.SkipWithError("the windows came back short");
    partial.reset();
  }
  const auto mebibytes = static_cast<double>(state.iterations() * (windowedBytes / kMiB));
  const double megabytes = mebibytes * 1.048576;
  state.counters["cpuMsPerMiB"] = cpu * 1000.0 / mebibytes;
  state.counters["cpuMsPerMB"] = cpu * 1000.0 / megabytes;
  if (agent) {
    state.counters["agentCpuMsPerMiB"] = agentCpu * 1000.0 / mebibytes;
    state.counters["agentCpuMsPerMB"] = agentCpu * 1000.0 / megabytes;
    state.counters["agentPeakRSSMiB"] = benchPeakResidentMiB(*agent);
  }
  state.SetBytesProcessed(state.iterations() * windowedBytes);
  benchRecordMachine(state);
}
void sealedWindowsKeepAliveOn(benchmark::State& state) { sealedWindows(state, true); }
void sealedWindowsKeepAliveOff(benchmark::State& state) { sealedWindows(state, false); }

// nginx serving the windowed file over HTTPS with the agent's certificate and key, started once for
// the whole program.
class WindowedNginx {
 public:
  static WindowedNginx& shared() {
    static WindowedNginx nginx;
    return nginx;
  }
  ~WindowedNginx() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  WindowedNginx(const WindowedNginx&) = delete;
  WindowedNginx& operator=(const WindowedNginx&) = delete;

  const std::string& problem() const { return problem_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/windowed.bin"; }

 private:
  WindowedNginx() {
    auto& fixture = ContentAgent::shared();
    if (!fixture.problem().empty()) {
      problem_ = fixture.problem();
      return;
    }
    const auto folder = fixture.agent().home().folder("nginx");
    std::filesystem::create_directories(folder / "tmp");
    std::filesystem::create_directories(folder / "www");
    const auto served = fixture.agent().home() / "Served" / "windowed.bin";
    std::error_code ignored;
    std::filesystem::remove(folder / "www" / "windowed.bin", ignored);
    std::filesystem::create_symlink(served, folder / "www" / "windowed.bin");
    const auto certificate = std::filesystem::path(fixture.agent().certificatePath());
    const auto key = certificate.parent_path() / "key.pem";
    port_ = testing::freeLoopbackPort();
    std::ofstream(folder / "nginx.conf")
        << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
        << "pid " << (folder / "nginx.pid").string() << ";\nerror_log " << (folder / "error.log").string() << ";\n"
        << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
        << "  keepalive_requests 1000;\n  keepalive_timeout 300s;\n"
        << "  client_body_temp_path " << (folder / "tmp").string() << ";\n  default_type application/octet-stream;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
        << "    ssl_certificate " << certificate.string() << ";\n    ssl_certificate_key " << key.string() << ";\n"
        << "    root " << (folder / "www").string() << ";\n  }\n}\n";
    std::vector<std::string> arguments = {"nginx", "-p", folder.string(), "-c", (folder / "nginx.conf").string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      problem_ = "nginx is not installed";
      return;
    }
    const std::vector<std::string> probe = {"curl", "--silent", "--fail", "--noproxy", "*", "--cacert", certificate.string(),
                                            "-r", "0-0", "-o", "/dev/null", url()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The first attempts may find nginx still starting.
      if (testing::runTool(folder, probe).exitStatus == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "nginx did not serve the file";
  }

  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
  std::string problem_;
};

// The anchor of the windows: one curl process fetching the 64 MiB file from nginx over HTTPS once to
// warm up and then once per iteration over the same connection, each into the same file in a folder
// beside the phone's. Iteration times are curl's own per-transfer totals.
void curlFromNginxOverHTTPS(benchmark::State& state) {
  auto& fixture = ContentAgent::shared();
  auto& nginx = WindowedNginx::shared();
  if (!nginx.problem().empty()) return state.SkipWithError(nginx.problem().c_str());
  const auto destination = fixture.agent().home() / "CurlPhone" / "windowed.bin";
  std::filesystem::create_directories(destination.parent_path());
  std::error_code ignored;
  std::filesystem::remove(destination, ignored);
  const int timedTransfers = static_cast<int>(state.max_iterations);
  std::vector<std::string> curl = {"curl", "--silent", "--fail", "--noproxy", "*", "--cacert", fixture.agent().certificatePath(),
                                   "-w", "%{size_download} %{time_total} %{num_connects}\n"};
  for (int transfer = 0; transfer <= timedTransfers; ++transfer) curl.insert(curl.end(), {"-o", destination.string(), nginx.url()});
  const double curlCpuBefore = benchWaitedChildrenCpuSeconds();
  const double nginxCpuBefore = benchProcessCpuSeconds(nginx.pid());
  const auto run = testing::runTool(fixture.agent().home().path(), curl);
  const double curlCpu = benchWaitedChildrenCpuSeconds() - curlCpuBefore;
  const double nginxCpu = benchProcessCpuSeconds(nginx.pid()) - nginxCpuBefore;
  if (run.exitStatus != 0) return state.SkipWithError("curl failed");
  // One line per transfer: the warm-up first, then the timed ones, which must reuse its connection.
  std::istringstream lines(run.output);
  std::vector<double> seconds;
  double bytes = 0, time = 0;
  int connects = 0;
  for (int transfer = 0; lines >> bytes >> time >> connects; ++transfer) {
    if (bytes != static_cast<double>(windowedBytes)) return state.SkipWithError("curl's file came back short");
    if (transfer > 0 && connects != 0) return state.SkipWithError("curl made a new connection after the warm-up");
    if (transfer > 0) seconds.push_back(time);
  }
  if (static_cast<int>(seconds.size()) != timedTransfers) return state.SkipWithError("curl reported fewer transfers");
  std::size_t next = 0;
  for (auto _ : state) state.SetIterationTime(seconds[next++]);
  // CPU over all transfers of the process, the warm-up's included, per MB of those transfers.
  const double megabytes = static_cast<double>((timedTransfers + 1) * windowedBytes) / 1e6;
  state.counters["cpuMsPerMB"] = curlCpu * 1000.0 / megabytes;
  state.counters["serverCpuMsPerMB"] = nginxCpu * 1000.0 / megabytes;
  state.counters["nginxPeakRSSMiB"] = benchPeakResidentMiB(nginx.pid());
  state.SetBytesProcessed(state.iterations() * windowedBytes);
  benchRecordMachine(state);
}

void configureStream(benchmark::internal::Benchmark* benchmark) {
  benchmark->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

const bool streamRoundsRegistered = registerAlternatingRounds(
    {{"plainStreamOverPinnedTLS", plainStreamOverPinnedTLS}, {"curlCacertSameURL", curlCacertSameURL}}, configureStream);
const bool folderRoundsRegistered = registerAlternatingRounds(
    {{"downloadContentIntoTheFolder", downloadContentIntoTheFolder}, {"curlCacertIntoAFile", curlCacertIntoAFile}},
    configureStream);
const bool windowRoundsRegistered = registerAlternatingRounds(
    {{"sealedWindows/keepAliveOn", sealedWindowsKeepAliveOn, [](auto* benchmark) { benchmark->UseRealTime(); }},
     // The anchor's iterations take their times from curl's own report.
     {"curlFromNginxOverHTTPS", curlFromNginxOverHTTPS, [](auto* benchmark) { benchmark->UseManualTime(); }}},
    [](benchmark::internal::Benchmark* benchmark) { benchmark->Iterations(3)->Unit(benchmark::kMillisecond); });
BENCHMARK(sealedWindowsKeepAliveOff)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
