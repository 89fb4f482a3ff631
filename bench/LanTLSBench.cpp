// The LAN server's HTTPS side on loopback, beside nginx (one worker, TLS with the same kind of
// certificate) in the same run:
//   - full TLS handshakes per second from one client that connects, completes the handshake and
//     closes, over and over (no session resumption);
//   - keep-alive throughput and p99 latency of a small GET over TLS under wrk, each connection
//     carrying up to 256 requests as the server allows (the client asks for keep-alive with
//     "X-Kestrova-Keep-Alive: 1"; nginx is set to the same 256 requests a connection); ours with
//     TCP_NODELAY on and off.
// The identity is a P-256 key with a self-signed certificate made by the openssl command. Both
// servers answer the same 1 KiB body; neither is warmed up. The handshake and the keep-alive pairs
// run in three alternating rounds each ("handshakes/ours/round:<n>", "keepAlive/nginx/round:<n>").

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/server/LanFileAPIServer.h"
#include "support/BenchLoopbackListener.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchTLSIdentity.h"
#include "support/WrkOutput.h"

extern char** environ;

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr const char* loadDuration = "5s";
constexpr const char* loadConnections = "32";
constexpr const char* loadThreads = "2";
constexpr std::size_t smallBodyBytes = 1024;

class SmallAnswerRouter final : public LanRequestRouter {
 public:
  bool preBodyAuthorization(const HTTPRequest&, LanRequestLogRecord*) override { return true; }
  HTTPResponse routeResponse(HTTPRequest&, LanRequestLogRecord*) override {
    return HTTPResponse::text(200, "OK", std::string(smallBodyBytes, 's'));
  }
  bool itemIndexAttached() const override { return false; }
  LanFileRouteShape fileRouteShape(std::string_view) const override { return LanFileRouteShape::other; }
};

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  return fd;
}

// One full handshake per iteration; counts the handshakes that failed.
void measureHandshakes(benchmark::State& state, std::uint16_t port) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  std::int64_t failures = 0;
  for (auto _ : state) {
    const int fd = connectLoopback(port);
    SSL* connection = SSL_new(context);
    SSL_set_fd(connection, fd);
    if (fd < 0 || SSL_connect(connection) != 1) ++failures;
    SSL_shutdown(connection);
    SSL_free(connection);
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(context);
  state.SetItemsProcessed(state.iterations());
  state.counters["handshake_failures"] = static_cast<double>(failures);
  benchRecordMachine(state);
}

struct LoadFigures {
  double requestsPerSecond = 0;
  double successfulPerSecond = 0;  // 2xx answers only
  double p99Milliseconds = 0;
  double errors = 0;  // socket errors and non-2xx answers together
};

std::optional<LoadFigures> runLoad(std::uint16_t port, const std::string& path) {
  const auto output = runTool({"wrk", "-t", loadThreads, "-c", loadConnections, "-d", loadDuration, "--latency", "-H",
                               "X-Kestrova-Keep-Alive: 1", "https://127.0.0.1:" + std::to_string(port) + path});
  if (!output) return std::nullopt;
  const WrkFigures wrk = parseWrkOutput(*output);
  return LoadFigures{wrk.requestsPerSecond, wrk.successfulPerSecond(), wrk.p99Milliseconds, wrk.socketErrors + wrk.non2xx};
}

void reportLoad(benchmark::State& state, const std::optional<LoadFigures>& figures) {
  if (!figures) {
    state.SkipWithError("wrk is not installed or failed");
    return;
  }
  state.counters["req_per_s"] = figures->requestsPerSecond;
  state.counters["ok_per_s"] = figures->successfulPerSecond;
  state.counters["p99_ms"] = figures->p99Milliseconds;
  state.counters["errors"] = figures->errors;
  benchRecordMachine(state);
}

// The LAN server with its HTTPS listener on a system-chosen loopback port.
class BenchServer {
 public:
  explicit BenchServer(const BenchIdentity& identity, bool noDelay = true) {
    LanFileAPIServerOptions options;
    options.host = "127.0.0.1";
    options.tcpNoDelay = noDelay;
    options.snapshotDirectory = identity.folder / "snapshot";
    LanFileAPIServerTLSConfig tls;
    tls.identityPKCS12URL = identity.file("identity.p12");
    tls.identityPassword = identityPassword;
    options.tlsConfig = tls;
    server_ = std::make_unique<LanFileAPIServer>(options);
    server_->setRouter(std::make_shared<SmallAnswerRouter>());
    server_->start();
    for (int look = 0; look < 300 && !server_->isTLSRunning(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::uint16_t port() const { return server_->boundHTTPSPort().value_or(0); }

 private:
  std::unique_ptr<LanFileAPIServer> server_;
};

// nginx with one worker serving a small static file over TLS; stopped with the object.
class BenchNginx {
 public:
  explicit BenchNginx(const BenchIdentity& identity) : folder_(identity.folder / "nginx"), port_(unusedLoopbackPort()) {
    fs::create_directories(folder_ / "www");
    std::ofstream(folder_ / "www" / "small.bin") << std::string(smallBodyBytes, 's');
    std::ofstream config(folder_ / "nginx.conf");
    config << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
           << "pid " << (folder_ / "nginx.pid").string() << ";\n"
           << "error_log " << (folder_ / "error.log").string() << ";\n"
           << "events { worker_connections 1024; }\n"
           << "http {\n  access_log off;\n  keepalive_requests 256;\n"
           << "  client_body_temp_path " << (folder_ / "body").string() << ";\n"
           << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
           << "    ssl_certificate " << identity.file("cert.pem") << ";\n"
           << "    ssl_certificate_key " << identity.file("key.pem") << ";\n"
           << "    ssl_session_cache off;\n    ssl_session_tickets off;\n"
           << "    root " << (folder_ / "www").string() << ";\n  }\n}\n";
    config.close();
    std::vector<std::string> arguments = {"nginx", "-p", folder_.string(), "-c", (folder_ / "nginx.conf").string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return;
    }
    for (int look = 0; look < 300; ++look) {
      const int fd = connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BenchNginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  fs::path folder_;
  std::uint16_t port_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

void lanServerTLSHandshakes(benchmark::State& state) {
  const auto& identity = sharedIdentity();
  if (!identity.made) {
    state.SkipWithError("the openssl command could not make an identity");
    return;
  }
  BenchServer server(identity);
  measureHandshakes(state, server.port());
}

void nginxTLSHandshakes(benchmark::State& state) {
  const auto& identity = sharedIdentity();
  BenchNginx nginx(identity);
  if (!identity.made || !nginx.ready()) {
    state.SkipWithError("nginx is not installed or did not start");
    return;
  }
  measureHandshakes(state, nginx.port());
}

void lanServerTLSKeepAliveSmallGet(benchmark::State& state) {
  const auto& identity = sharedIdentity();
  if (!identity.made) {
    state.SkipWithError("the openssl command could not make an identity");
    return;
  }
  BenchServer server(identity, state.range(0) != 0);
  std::optional<LoadFigures> figures;
  for (auto _ : state) figures = runLoad(server.port(), "/kestrova/v1/status");
  reportLoad(state, figures);
}

void nginxTLSKeepAliveSmallGet(benchmark::State& state) {
  const auto& identity = sharedIdentity();
  BenchNginx nginx(identity);
  if (!identity.made || !nginx.ready()) {
    state.SkipWithError("nginx is not installed or did not start");
    return;
  }
  std::optional<LoadFigures> figures;
  for (auto _ : state) figures = runLoad(nginx.port(), "/small.bin");
  reportLoad(state, figures);
}

// Ours and nginx alternate, round after round (support/BenchPairs.h), so that each pair meets the
// same minute of this shared machine: first the handshake pairs, then the keep-alive pairs.
const bool handshakeRoundsRegistered = registerAlternatingRounds(
    {{"handshakes/ours", lanServerTLSHandshakes}, {"handshakes/nginx", nginxTLSHandshakes}},
    [](benchmark::internal::Benchmark* run) { run->MinTime(2)->Unit(benchmark::kMicrosecond); });

const bool keepAliveRoundsRegistered = registerAlternatingRounds(
    {{"keepAlive/ours", lanServerTLSKeepAliveSmallGet,
      [](benchmark::internal::Benchmark* run) { run->ArgName("noDelay")->Arg(1); }},
     {"keepAlive/nginx", nginxTLSKeepAliveSmallGet}},
    [](benchmark::internal::Benchmark* run) { run->Iterations(1)->Unit(benchmark::kSecond); });

// Ours with TCP_NODELAY off, once, after the rounds.
BENCHMARK(lanServerTLSKeepAliveSmallGet)->ArgName("noDelay")->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
