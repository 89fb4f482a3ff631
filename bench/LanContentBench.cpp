// File contents served by the LAN server's content route on loopback, beside nginx sending the
// same file in the same run:
//   - five downloads of a 1 GiB file by curl over plain HTTP and over HTTPS: the median MB/s, and
//     the serving process's peak resident memory (ours streams in 1 MiB slices; nginx uses sendfile on plain
//     HTTP and its own buffers over TLS);
//   - sealed 1 MiB windows as a paired phone asks for them: each window read into memory by the
//     route and sealed, in MB/s of window bytes.
// The route works in its snapshot form; authorization is left out, as the routes under test begin
// after it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/files/LanContentRoute.h"
#include "agent/files/LanFileRoutePaths.h"
#include "agent/server/LanFileAPIServer.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectTransportCrypto.h"
#include "platform/crypto/P256PrivateKey.h"
#include "support/BenchLoopbackListener.h"
#include "support/BenchScratchFolder.h"
#include "support/BenchTLSIdentity.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t fileBytes = std::int64_t(1) << 30;
constexpr std::int64_t windowBytes = 1 << 20;

// Hands every content path to the route; anything else is 404.
class ContentRouter final : public LanRequestRouter {
 public:
  explicit ContentRouter(std::shared_ptr<LanContentRoute> content) : content_(std::move(content)) {}
  bool preBodyAuthorization(const HTTPRequest&, LanRequestLogRecord*) override { return true; }
  HTTPResponse routeResponse(HTTPRequest& request, LanRequestLogRecord*) override {
    const auto itemID = LanFileRoutePaths::itemIDForContentPath(request.path);
    if (!itemID) return HTTPResponse::text(404, "Not Found", "not found\n");
    return content_->contentResponse(ItemID(*itemID), request);
  }
  bool itemIndexAttached() const override { return false; }
  LanFileRouteShape fileRouteShape(std::string_view path) const override { return LanFileRoutePaths::shape(path); }

 private:
  std::shared_ptr<LanContentRoute> content_;
};

// A served root with one 1 GiB file "big.bin" and its snapshot; made once per program.
struct ServedFile {
  BenchScratchFolder scratch{"kestrova-content-bench"};
  fs::path root = scratch.path() / "Served";
  fs::path snapshot = scratch.path() / "snap";
  fs::path file = root / "big.bin";
  std::shared_ptr<LanContentRoute> content;

  ServedFile() {
    fs::create_directories(root);
    std::string block(static_cast<std::size_t>(windowBytes), '\0');
    std::mt19937 generator(5);
    for (auto& byte : block) byte = static_cast<char>(generator());
    {
      std::ofstream out(file, std::ios::binary);
      for (std::int64_t written = 0; written < fileBytes; written += windowBytes) out << block;
    }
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

ServedFile& servedFile() {
  static ServedFile served;
  return served;
}

// Peak resident memory of a process in MiB, from /proc/<pid>/status.
double peakResidentMiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void resetOwnPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One download by curl to /dev/null: bytes and seconds, or nothing when it failed.
std::optional<std::pair<double, double>> download(const std::string& url, bool overTLS) {
  std::vector<std::string> command = {"curl", "-s", "--fail", "-o", "/dev/null", "-w", "%{size_download} %{time_total}"};
  if (overTLS) command.insert(command.end(), {"--cacert", sharedIdentity().file("cert.pem")});
  command.push_back(url);
  const auto output = runTool(command);
  if (!output) return std::nullopt;
  std::istringstream fields(*output);
  double bytes = 0, seconds = 0;
  fields >> bytes >> seconds;
  if (bytes != static_cast<double>(fileBytes) || seconds <= 0) return std::nullopt;
  return std::make_pair(bytes, seconds);
}

// Downloads `url` once per iteration into `speeds` (MB/s); false when one failed.
bool downloadEachIteration(benchmark::State& state, const std::string& url, bool overTLS, std::vector<double>& speeds) {
  for (auto _ : state) {
    const auto figures = download(url, overTLS);
    if (!figures) return false;
    speeds.push_back(figures->first / figures->second / 1e6);
  }
  return !speeds.empty();
}

// The median of the iterations: a single gigabyte over loopback swings by ±15 % from one download
// to the next on this machine, so one download is no figure to compare.
void report(benchmark::State& state, std::vector<double> speeds, double peakMiB) {
  std::sort(speeds.begin(), speeds.end());
  const std::size_t middle = speeds.size() / 2;
  state.counters["MB_per_s"] = speeds.size() % 2 == 1 ? speeds[middle] : (speeds[middle - 1] + speeds[middle]) / 2;
  state.counters["peak_RSS_MiB"] = peakMiB;
}

void lanContentDownload(benchmark::State& state) {
  const bool overTLS = state.range(0) != 0;
  auto& served = servedFile();
  const auto& identity = sharedIdentity();
  if (overTLS && !identity.made) {
    state.SkipWithError("the openssl command could not make an identity");
    return;
  }
  LanFileAPIServerOptions options;
  options.host = "127.0.0.1";
  options.snapshotDirectory = served.snapshot;
  if (overTLS) {
    LanFileAPIServerTLSConfig tls;
    tls.identityPKCS12URL = identity.file("identity.p12");
    tls.identityPassword = identityPassword;
    options.tlsConfig = tls;
  }
  LanFileAPIServer server(options);
  server.setRouter(std::make_shared<ContentRouter>(served.content));
  server.start();
  const auto port = overTLS ? server.boundHTTPSPort() : server.lastBoundHTTPPort();
  const std::string url = std::string(overTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(*port) +
                          "/kestrova/v1/files/big/content";
  std::vector<double> speeds;
  resetOwnPeak();
  if (!downloadEachIteration(state, url, overTLS, speeds)) {
    state.SkipWithError("curl is not installed or the download failed");
    return;
  }
  report(state, std::move(speeds), peakResidentMiB("self"));
}

void nginxDownload(benchmark::State& state) {
  const bool overTLS = state.range(0) != 0;
  auto& served = servedFile();
  const auto& identity = sharedIdentity();
  const fs::path folder = served.scratch.path() / "nginx";
  fs::create_directories(folder / "tmp");
  fs::create_directories(folder / "www" / "kestrova" / "v1" / "files" / "big");
  const fs::path link = folder / "www" / "kestrova" / "v1" / "files" / "big" / "content";
  std::error_code ignored;
  fs::remove(link, ignored);
  fs::create_symlink(served.file, link);
  const auto port = unusedLoopbackPort();
  std::ofstream(folder / "nginx.conf")
      << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
      << "pid " << (folder / "nginx.pid").string() << ";\nerror_log " << (folder / "error.log").string() << ";\n"
      << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
      << "  client_body_temp_path " << (folder / "tmp").string() << ";\n  default_type application/octet-stream;\n"
      << "  server {\n    listen 127.0.0.1:" << port << (overTLS ? " ssl" : "") << ";\n"
      << (overTLS ? "    ssl_certificate " + identity.file("cert.pem") + ";\n    ssl_certificate_key " +
                        identity.file("key.pem") + ";\n"
                  : std::string())
      << "    root " << (folder / "www").string() << ";\n  }\n}\n";
  std::vector<std::string> arguments = {"nginx", "-p", folder.string(), "-c", (folder / "nginx.conf").string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  const std::string url = std::string(overTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
                          "/kestrova/v1/files/big/content";
  std::optional<std::pair<double, double>> figures;
  for (int attempt = 0; attempt < 100 && !figures; ++attempt) {
    // The first attempts may find nginx still starting.
    figures = download(url, overTLS);
    if (!figures) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> speeds;
  const bool answered = figures && downloadEachIteration(state, url, overTLS, speeds);
  const double peak = peakResidentMiB(std::to_string(pid));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (!answered) {
    state.SkipWithError("nginx did not serve the file");
    return;
  }
  report(state, std::move(speeds), peak);
}

void sealedWindows(benchmark::State& state) {
  auto& served = servedFile();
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
}

BENCHMARK(lanContentDownload)->ArgName("https")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(nginxDownload)->ArgName("https")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(sealedWindows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
