// File contents from the agent's own executable into the phone's client. The plain stream of a
// 1 GiB file over a pinned TLS connection through the streaming client, beside curl fetching the
// same URL with the certificate as its trust store (--cacert) into /dev/null in the same run; the
// whole downloadContent of that file into a snapshot folder (the default streaming road of a
// downloader built with the standard data loader) beside curl writing the same URL into a file; and a
// 64 MiB file in sealed 1 MiB windows, with keep-alive on (one connection for every window) and off
// (a connection and handshake per window), beside curl fetching the same 64 MiB file from nginx
// over HTTPS in the same run. The stream reports the peak heap held above its level before the
// transfer; the windows report the CPU time per MiB of this process (the phone) and of the agent's
// process, from /proc/<pid>/stat, and the agent's peak resident memory so far.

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

// The agent this program spawned: the child whose command is the agent's executable.
std::optional<pid_t> agentPid() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(KestrovaAgent)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// User and system CPU seconds of a process so far, from /proc/<pid>/stat.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 to 15 follow the command; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's peak resident memory in MiB (VmHWM), over its whole life so far.
double peakResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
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
  const auto agent = agentPid();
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
    const double started = cpuSeconds();
    const double agentStarted = agent ? processCpuSeconds(*agent) : 0;
    downloader.downloadEncryptedWindows(contentPath(fixture.windowed()), partial, 1, true);
    cpu += cpuSeconds() - started;
    if (agent) agentCpu += processCpuSeconds(*agent) - agentStarted;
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
    state.counters["agentPeakRSSMiB"] = peakResidentMiB(*agent);
  }
  state.SetBytesProcessed(state.iterations() * windowedBytes);
}
BENCHMARK_CAPTURE(sealedWindows, keepAliveOn, true)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sealedWindows, keepAliveOff, false)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor of the windows: curl fetching the same 64 MiB file from nginx over HTTPS (the agent's
// certificate and key), into /dev/null, one process per iteration as the windows' rows have none.
void curlFromNginxOverHTTPS(benchmark::State& state) {
  auto& fixture = ContentAgent::shared();
  if (!fixture.problem().empty()) return state.SkipWithError(fixture.problem().c_str());
  const auto folder = fixture.agent().home().folder("nginx");
  std::filesystem::create_directories(folder / "tmp");
  std::filesystem::create_directories(folder / "www");
  const auto served = fixture.agent().home() / "Served" / "windowed.bin";
  std::error_code ignored;
  std::filesystem::remove(folder / "www" / "windowed.bin", ignored);
  std::filesystem::create_symlink(served, folder / "www" / "windowed.bin");
  const auto certificate = std::filesystem::path(fixture.agent().certificatePath());
  const auto key = certificate.parent_path() / "key.pem";
  const auto port = testing::freeLoopbackPort();
  std::ofstream(folder / "nginx.conf")
      << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
      << "pid " << (folder / "nginx.pid").string() << ";\nerror_log " << (folder / "error.log").string() << ";\n"
      << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
      << "  client_body_temp_path " << (folder / "tmp").string() << ";\n  default_type application/octet-stream;\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_certificate " << certificate.string() << ";\n    ssl_certificate_key " << key.string() << ";\n"
      << "    root " << (folder / "www").string() << ";\n  }\n}\n";
  std::vector<std::string> arguments = {"nginx", "-p", folder.string(), "-c", (folder / "nginx.conf").string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
    return state.SkipWithError("nginx is not installed");
  }
  const std::vector<std::string> curl = {"curl", "--silent", "--fail", "--noproxy", "*", "--cacert", certificate.string(),
                                         "-o", "/dev/null",
                                         "https://127.0.0.1:" + std::to_string(port) + "/windowed.bin"};
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    // The first attempts may find nginx still starting.
    answered = testing::runTool(folder, curl).exitStatus == 0;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool failed = !answered;
  for (auto _ : state) {
    if (failed || testing::runTool(folder, curl).exitStatus != 0) failed = true;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (failed) return state.SkipWithError("nginx did not serve the file");
  state.SetBytesProcessed(state.iterations() * windowedBytes);
}
BENCHMARK(curlFromNginxOverHTTPS)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
