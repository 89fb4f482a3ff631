// Requests per second and p99 latency of the LAN server's plain-HTTP listener under wrk on loopback,
// for a small GET answered by a stub route, with the request log on and off; beside it, nginx
// (one worker) serving a 1 KiB static file on the same machine in the same run. ok_per_s counts
// only the 2xx answers, so that quick over-capacity refusals cannot pass for served requests. Every request
// closes its connection (the LAN server serves one request per plain connection), so wrk is told to
// send "Connection: close" to both servers. The listener is the agent's server class in this process
// with a stub route and no authorization: it measures the listener, not the agent's routes. The
// request-log-on case and nginx run in alternating rounds (support/BenchPairs.h); the other cases
// once after them.

#include <benchmark/benchmark.h>

#include <cctype>
#include <cerrno>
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
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/server/LanFileAPIServer.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/WrkOutput.h"

extern char** environ;

namespace kestrova {
namespace {

constexpr const char* wrkDuration = "5s";
constexpr const char* wrkConnections = "32";
constexpr const char* wrkThreads = "2";

class SmallGetRouter final : public LanRequestRouter {
 public:
  bool preBodyAuthorization(const HTTPRequest&, LanRequestLogRecord* record) override {
    if (record != nullptr) record->authorization = "ok";
    return true;
  }
  HTTPResponse routeResponse(HTTPRequest&, LanRequestLogRecord*) override { return HTTPResponse::text(200, "OK", body_); }
  bool itemIndexAttached() const override { return false; }
  LanFileRouteShape fileRouteShape(std::string_view) const override { return LanFileRouteShape::other; }

 private:
  const std::string body_ = std::string(1024, 'k');
};

// Runs a program with an argument vector (never a shell) and gives its standard output.
std::optional<std::string> runCapturing(const std::vector<std::string>& arguments) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<WrkFigures> runWrk(std::uint16_t port, const std::string& path) {
  const auto output = runCapturing({"wrk", "-t", wrkThreads, "-c", wrkConnections, "-d", wrkDuration, "--latency", "-H",
                                    "Connection: close", "http://127.0.0.1:" + std::to_string(port) + path});
  if (!output) return std::nullopt;
  return parseWrkOutput(*output);
}

void report(benchmark::State& state, const WrkFigures& figures) {
  state.counters["req_per_s"] = figures.requestsPerSecond;
  state.counters["ok_per_s"] = figures.successfulPerSecond();
  state.counters["p99_ms"] = figures.p99Milliseconds;
  state.counters["socket_errors"] = figures.socketErrors;
  state.counters["non_2xx"] = figures.non2xx;
  benchRecordMachine(state);
}

std::filesystem::path scratchFolder(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("kestrova-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

void lanServerSmallGet(benchmark::State& state) {
  const bool logging = state.range(0) != 0;
  const auto folder = scratchFolder(logging ? "log" : "nolog");
  LanFileAPIServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.tcpNoDelay = state.range(1) != 0;
  options.snapshotDirectory = folder / "ProviderSnapshot";
  if (logging) options.requestLog = LanFileAPIServer::makeRequestLog(folder / "Agent");
  std::optional<WrkFigures> figures;
  {
    LanFileAPIServer server(options);
    server.setRouter(std::make_shared<SmallGetRouter>());
    server.start();
    for (auto _ : state) figures = runWrk(*server.lastBoundHTTPPort(), "/kestrova/v1/status");
  }
  std::filesystem::remove_all(folder);
  if (!figures) {
    state.SkipWithError("wrk is not installed or failed");
    return;
  }
  report(state, *figures);
}

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool acceptsConnections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

void nginxStaticFile(benchmark::State& state) {
  const auto folder = scratchFolder("nginx");
  std::filesystem::create_directories(folder / "www");
  std::ofstream(folder / "www" / "small.bin") << std::string(1024, 'k');
  const auto port = freeLoopbackPort();
  std::ofstream(folder / "nginx.conf") << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
                                       << "pid " << (folder / "nginx.pid").string() << ";\n"
                                       << "error_log " << (folder / "error.log").string() << ";\n"
                                       << "events { worker_connections 1024; }\n"
                                       << "http {\n  access_log off;\n"
                                       << "  client_body_temp_path " << folder.string() << "/tmp;\n"
                                       << "  server { listen 127.0.0.1:" << port << "; root " << (folder / "www").string()
                                       << "; }\n}\n";
  std::vector<std::string> arguments = {"nginx", "-p", folder.string(), "-c", (folder / "nginx.conf").string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  bool ready = false;
  for (int attempt = 0; attempt < 200 && !ready; ++attempt) {
    ready = acceptsConnections(port);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<WrkFigures> figures;
  if (ready) {
    for (auto _ : state) figures = runWrk(port, "/small.bin");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(folder);
  if (!figures) {
    state.SkipWithError(ready ? "wrk is not installed or failed" : "nginx did not start");
    return;
  }
  report(state, *figures);
}

const bool roundsRegistered = registerAlternatingRounds(
    {{"lanServerSmallGet", lanServerSmallGet, [](auto* benchmark) { benchmark->ArgNames({"requestLog", "noDelay"})->Args({1, 1}); }},
     {"nginxStaticFile", nginxStaticFile}},
    [](benchmark::internal::Benchmark* benchmark) { benchmark->Iterations(1)->Unit(benchmark::kSecond); });
BENCHMARK(lanServerSmallGet)
    ->ArgNames({"requestLog", "noDelay"})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
