// File contents served by the agent's own executable (its real plain and HTTPS listeners, bearer
// authorization on, as the first run starts it with --lan-api-allow-bearer), beside nginx sending the
// same file, in alternating rounds of one run (ours plain, nginx plain, ours HTTPS, nginx HTTPS; three
// rounds; support/BenchPairs.h):
//   - a 1 GiB file fetched by curl into /dev/null, a new curl process and connection per download on
//     both sides: one warm-up download, then five timed ones, whose median MB/s is the figure (a
//     single gigabyte over loopback swings by ±15 % from one download to the next on this machine);
//     the serving process's CPU time per MB and peak resident memory (the agent's over its life so
//     far; ours streams in slices, nginx uses sendfile on plain HTTP and its own buffers over TLS);
//   - sealed 1 MiB windows as a paired phone asks for them, in process: each window read into memory
//     by the content route and sealed, without the envelope's encoding and without the listener, in
//     MB/s of window bytes (no anchor).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/files/LanContentRoute.h"
#include "agent/files/LanFileOrigins.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectTransportCrypto.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/time/Clock.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchProcessStats.h"
#include "support/BenchScratchFolder.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t fileBytes = std::int64_t(1) << 30;
constexpr std::int64_t windowBytes = 1 << 20;
constexpr int timedDownloads = 5;
constexpr const char* bearerToken = "bench-lan-content-token";

// The in-process content route over the agent's served folder and its 1 GiB file, with a snapshot of
// its own, for the sealed windows row.
struct ServedFile {
  BenchScratchFolder scratch{"kestrova-content-bench"};
  fs::path root;
  fs::path snapshot = scratch.path() / "snap";
  std::shared_ptr<LanContentRoute> content;

  explicit ServedFile(fs::path servedRoot) : root(std::move(servedRoot)) {
    const RootID rootID = ProviderItemIdentity::rootID(root.string());
    const ItemID rootItem = ProviderItemIdentity::rootItemID(rootID);
    const auto when = dates::fromWholeSeconds(1'700'000'000);
    std::vector<ProviderItemSnapshot> items{
        {rootItem, std::nullopt, rootID, "Served", ItemKind::folder, 0, when, std::nullopt, std::nullopt,
         SyncGeneration(1), std::nullopt, SyncState::materialized},
        {ItemID("big"), rootItem, rootID, "big.bin", ItemKind::file, fileBytes, when, std::nullopt, std::nullopt,
         SyncGeneration(1), std::nullopt, SyncState::materialized}};
    ProviderSnapshot::make(when, {ProviderRootSnapshot{rootID, rootItem, "Served"}}, items, 0, 0, std::nullopt)
        .write(snapshot);
    LanFileOriginsOptions options;
    options.originRoots = [root = root] { return std::vector<fs::path>{root}; };
    options.snapshotCache = std::make_shared<ProviderSnapshotCache>(snapshot);
    content = std::make_shared<LanContentRoute>(
        LanContentRoute::Options{std::make_shared<LanFileOrigins>(options), snapshot});
  }
};

// The agent serving "big.bin" (1 GiB of pseudo-random bytes), and nginx serving the same file with
// the agent's certificate, on a plain and a TLS port; made once per program.
class Servers {
 public:
  static Servers& shared() {
    static Servers servers;
    return servers;
  }
  ~Servers() {
    if (nginxPid_ == 0) return;
    ::kill(nginxPid_, SIGTERM);
    ::waitpid(nginxPid_, nullptr, 0);
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  const std::string& problem() const { return problem_; }
  testing::RunningAgent& agent() { return agent_; }
  std::optional<pid_t> agentPid() const { return agentPid_; }
  pid_t nginxPid() const { return nginxPid_; }
  fs::path file() const { return agent_.home() / "Served" / "big.bin"; }
  std::string agentURL(bool overTLS) const {
    const std::string path = "/kestrova/v1/files/" + itemID_ + "/content";
    return overTLS ? agent_.loopbackEndpoint() + path : "http://127.0.0.1:" + std::to_string(agent_.httpPort()) + path;
  }
  std::string nginxURL(bool overTLS) const {
    return std::string(overTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(overTLS ? nginxTLSPort_ : nginxPlainPort_) +
           "/big.bin";
  }
  // The bearer token in a header file for curl, never on its command line.
  const fs::path& headers() const { return headers_; }

 private:
  Servers()
      : agent_([](const testing::TemporaryFolder& home) {
          std::string block(static_cast<std::size_t>(windowBytes), '\0');
          std::mt19937 generator(5);
          for (auto& byte : block) byte = static_cast<char>(generator());
          {
            std::ofstream out(home.folder("Served") / "big.bin", std::ios::binary);
            for (std::int64_t written = 0; written < fileBytes; written += windowBytes) out << block;
          }
          const auto tokenFile = home.write("lan-api-token", std::string(bearerToken) + "\n", 0600);
          return std::vector<std::string>{"--disable-lazy-index", "--disable-file-events", "--lan-api-allow-bearer",
                                          "--lan-api-token-file", tokenFile.string()};
        }) {
    if (!agent_.ready()) {
      problem_ = agent_.problem();
      return;
    }
    agentPid_ = benchChildProcess("KestrovaAgent");
    headers_ = agent_.home().write("curl-headers", std::string("Authorization: Bearer ") + bearerToken + "\n", 0600);
    // The item's identifier from the agent's snapshot, asked for as a client would; the route answers
    // 5xx until the first scan has exported it.
    const DirectLanEndpointConfig endpoint{agent_.loopbackEndpoint(), bearerToken, NetworkTransferPolicy::onDemand(), std::nullopt,
                                           DirectLanServerTrustPolicy{agent_.certificateSHA256Hex()}, std::nullopt};
    const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), nullptr,
                                                 [] { return SystemClock::shared().now(); }, {240, {500'000'000}});
    try {
      for (const auto& item : downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1).items) {
        if (item.name == "big.bin") itemID_ = item.itemID.rawValue();
      }
    } catch (const std::exception& error) {
      problem_ = error.what();
      return;
    }
    if (itemID_.empty()) {
      problem_ = "the snapshot does not hold big.bin";
      return;
    }
    startNginx();
  }

  void startNginx() {
    const auto folder = agent_.home().folder("nginx");
    fs::create_directories(folder / "tmp");
    fs::create_directories(folder / "www");
    fs::create_symlink(file(), folder / "www" / "big.bin");
    const fs::path certificate = agent_.certificatePath();
    nginxPlainPort_ = testing::freeLoopbackPort();
    nginxTLSPort_ = testing::freeLoopbackPort();
    std::ofstream(folder / "nginx.conf")
        << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
        << "pid " << (folder / "nginx.pid").string() << ";\nerror_log " << (folder / "error.log").string() << ";\n"
        << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
        << "  client_body_temp_path " << (folder / "tmp").string() << ";\n  default_type application/octet-stream;\n"
        << "  server {\n    listen 127.0.0.1:" << nginxPlainPort_ << ";\n    listen 127.0.0.1:" << nginxTLSPort_ << " ssl;\n"
        << "    ssl_certificate " << certificate.string() << ";\n    ssl_certificate_key "
        << (certificate.parent_path() / "key.pem").string() << ";\n"
        << "    root " << (folder / "www").string() << ";\n  }\n}\n";
    std::vector<std::string> arguments = {"nginx", "-p", folder.string(), "-c", (folder / "nginx.conf").string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&nginxPid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      nginxPid_ = 0;
      problem_ = "nginx is not installed";
      return;
    }
    const std::vector<std::string> probe = {"curl", "-s", "--fail", "-r", "0-0", "-o", "/dev/null", nginxURL(false)};
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The first attempts may find nginx still starting.
      if (testing::runTool(folder, probe).exitStatus == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "nginx did not serve the file";
  }

  testing::RunningAgent agent_;
  std::optional<pid_t> agentPid_;
  std::string itemID_;
  fs::path headers_;
  pid_t nginxPid_ = 0;
  std::uint16_t nginxPlainPort_ = 0;
  std::uint16_t nginxTLSPort_ = 0;
  std::string problem_;
};

// One download by its own curl process into /dev/null: MB/s by curl's own clock, or nothing when it
// failed or came back short. Both sides go through here with the same options.
std::optional<double> download(const std::string& url, bool overTLS) {
  auto& servers = Servers::shared();
  std::vector<std::string> command = {"curl", "-s", "--fail", "--noproxy", "*", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                                      "-H", "@" + servers.headers().string()};
  if (overTLS) command.insert(command.end(), {"--cacert", servers.agent().certificatePath()});
  command.push_back(url);
  const auto run = testing::runTool(servers.agent().home().path(), command);
  if (run.exitStatus != 0) return std::nullopt;
  std::istringstream fields(run.output);
  double bytes = 0, seconds = 0;
  fields >> bytes >> seconds;
  if (bytes != static_cast<double>(fileBytes) || seconds <= 0) return std::nullopt;
  return bytes / seconds / 1e6;
}

// One warm-up download, then the timed ones (one per iteration); the median MB/s, the server's CPU
// per MB over the timed downloads and its peak memory.
void measureDownloads(benchmark::State& state, const std::string& url, bool overTLS, std::optional<pid_t> server) {
  if (!download(url, overTLS)) return state.SkipWithError("the warm-up download failed");
  std::vector<double> speeds;
  const double serverCpuBefore = server ? benchProcessCpuSeconds(*server) : 0;
  for (auto _ : state) {
    const auto speed = download(url, overTLS);
    if (!speed) return state.SkipWithError("a download failed or came back short");
    speeds.push_back(*speed);
  }
  const double serverCpu = server ? benchProcessCpuSeconds(*server) - serverCpuBefore : 0;
  std::sort(speeds.begin(), speeds.end());
  const std::size_t middle = speeds.size() / 2;
  state.counters["MB_per_s"] = speeds.size() % 2 == 1 ? speeds[middle] : (speeds[middle - 1] + speeds[middle]) / 2;
  state.counters["MB_per_s_min"] = speeds.front();
  state.counters["MB_per_s_max"] = speeds.back();
  state.counters["serverCpuMsPerMB"] = serverCpu * 1000.0 / (static_cast<double>(state.iterations() * fileBytes) / 1e6);
  if (server) state.counters["peak_RSS_MiB"] = benchPeakResidentMiB(*server);
  benchRecordMachine(state);
}

void agentDownload(benchmark::State& state, bool overTLS) {
  auto& servers = Servers::shared();
  if (!servers.problem().empty()) return state.SkipWithError(servers.problem().c_str());
  measureDownloads(state, servers.agentURL(overTLS), overTLS, servers.agentPid());
}

void nginxDownload(benchmark::State& state, bool overTLS) {
  auto& servers = Servers::shared();
  if (!servers.problem().empty()) return state.SkipWithError(servers.problem().c_str());
  measureDownloads(state, servers.nginxURL(overTLS), overTLS, servers.nginxPid());
}

void agentPlain(benchmark::State& state) { agentDownload(state, false); }
void nginxPlain(benchmark::State& state) { nginxDownload(state, false); }
void agentHTTPS(benchmark::State& state) { agentDownload(state, true); }
void nginxHTTPS(benchmark::State& state) { nginxDownload(state, true); }

void sealedWindows(benchmark::State& state) {
  auto& servers = Servers::shared();
  if (!servers.problem().empty()) return state.SkipWithError(servers.problem().c_str());
  static ServedFile served(servers.agent().home() / "Served");
  const Bytes phoneKey = P256PrivateKey::generate().publicKey().rawRepresentation();
  const DirectTransportSessionID session("bench-session");
  const DeviceID mac("mac"), phone("phone");
  std::int64_t offset = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/kestrova/v1/files/big/content";
    request.headers["x-kestrova-transport"] = "direct-v1";
    request.headers["range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + windowBytes - 1);
    const auto answer = served.content->contentResponse(ItemID("big"), request);
    const auto sealed = DirectTransportCrypto::sealMessage(
        answer.body, session, mac, phone, phoneKey,
        DirectTransportMessageContext("GET", request.path, "application/octet-stream", 1));
    benchmark::DoNotOptimize(sealed);
    bytes += static_cast<std::int64_t>(answer.body.size());
    offset = (offset + windowBytes) % fileBytes;
  }
  state.SetBytesProcessed(bytes);
  benchRecordMachine(state);
}

const bool roundsRegistered = registerAlternatingRounds(
    {{"agentDownload/plain", agentPlain}, {"nginxDownload/plain", nginxPlain},
     {"agentDownload/https", agentHTTPS}, {"nginxDownload/https", nginxHTTPS}},
    [](benchmark::internal::Benchmark* benchmark) {
      benchmark->Iterations(timedDownloads)->Unit(benchmark::kSecond)->UseRealTime();
    });
BENCHMARK(sealedWindows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
