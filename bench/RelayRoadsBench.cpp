// The relay roads side by side in one run, all against one loopback origin of the benchmark's own
// (a 1 GiB answer and a small JSON answer):
//   - a 1 GiB download through the relay stand-in and an in-process WebSocket bridge (MB/s, growth
//     of this process's resident memory, which holds the bridge and its one stream) beside curl
//     fetching it directly; three alternating rounds, each side downloading once untimed first;
//   - small GETs relayed over the WebSocket, relayed over long polling, direct, and answered by the
//     stand-in itself, taken in turn one request of each road after the other (so that every road
//     sees the same moments of this shared machine), 3 000 of each a round, three rounds. Each
//     road's p50 with its 95 % interval (from the order statistics around the median) and p99 in
//     ms; the relay's excess over its anchor (direct plus the stand-in's own hop) both as the
//     difference of the p50s and as the median, with its interval, of each turn's own difference;
//   - cached relay-token answers per second; one token mint round trip with the stand-in.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/relay/AgentRelayCredentialManager.h"
#include "agent/relay/AgentRelayWorkerClient.h"
#include "core/relay/DirectRelayOriginBridge.h"
#include "core/relay/DirectRelayWebSocketBridge.h"
#include "platform/net/URLLoader.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

extern char** environ;

namespace kestrova {
namespace {

constexpr std::int64_t kLargeBytes = std::int64_t{1} << 30;
constexpr const char* kBridgeToken = "bench-bridge-token";
constexpr const char* kSmallBody = R"({"status":"ok","items":[1,2,3],"note":"a small answer"})";

// A loopback HTTP origin: "/kestrova/v1/large" answers 1 GiB, anything else the small body. One
// thread per connection, keep-alive honoured so that clients may reuse connections.
class BenchOrigin {
 public:
  BenchOrigin() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~BenchOrigin() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([fd] { serve(fd); }).detach();
    }
  }

  static void serve(int fd) {
    std::string pending;
    char buffer[16384];
    for (;;) {
      std::size_t headEnd = 0;
      while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          ::close(fd);
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      const bool large = pending.starts_with("GET /kestrova/v1/large ");
      pending.erase(0, headEnd + 4);
      if (!large) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(std::string_view(kSmallBody).size()) + "\r\n\r\n" + kSmallBody;
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        continue;
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(kLargeBytes) + "\r\n\r\n";
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) break;
      static const std::string block(1 << 20, 'b');
      bool sent = true;
      for (std::int64_t left = kLargeBytes; left > 0 && sent; left -= static_cast<std::int64_t>(block.size())) {
        sent = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(block.size());
      }
      if (!sent) break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
};

pid_t spawn(const std::vector<std::string>& arguments, int stdoutFd = -1) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The relay stand-in as its own process, holding the long-poll requests at most 200 ms.
class BenchRelay {
 public:
  BenchRelay() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = spawn({KESTROVA_RELAY_STANDIN, "--base", "/relay", "--bridge-token", kBridgeToken, "--poll-hold-ms", "200"}, out[1]);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::sscanf(line.c_str(), "listening on port %d", &port_);
  }
  ~BenchRelay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return port_ > 0; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One origin, one stand-in and both bridges for the whole run, so every road serves the same bytes.
struct Roads {
  static Roads& shared() {
    static Roads roads;
    return roads;
  }

  BenchOrigin origin;
  BenchRelay relay;
  BenchScratchFolder state{"kestrova-relay-roads-bench"};
  std::unique_ptr<DirectRelayWebSocketBridge> webSocket;
  std::unique_ptr<DirectRelayOriginBridge> longPoll;

 private:
  Roads() {
    if (!relay.ready()) return;
    DirectRelayWebSocketBridgeConfiguration configuration;
    configuration.relayBaseURL = relay.url("/relay");
    configuration.tunnelID = "ws";
    configuration.targetDeviceID = "mac-bench";
    configuration.bridgeToken = kBridgeToken;
    configuration.localOriginBaseURL = origin.url();
    configuration.spoolParentDirectory = state.path();
    webSocket = std::make_unique<DirectRelayWebSocketBridge>(configuration);
    webSocket->start();

    DirectRelayOriginBridgeConfiguration polling;
    polling.relayBaseURL = relay.url("/relay");
    polling.tunnelID = "lp";
    polling.targetDeviceID = "mac-bench";
    polling.bridgeToken = kBridgeToken;
    polling.localOriginBaseURL = origin.url();
    polling.pollInterval = std::chrono::milliseconds(1);
    longPoll = std::make_unique<DirectRelayOriginBridge>(polling);
    longPoll->start();
    for (int i = 0; i < 300 && !webSocket->isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

std::int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// curl -o /dev/null; the seconds it took, or a negative number when it failed or fetched another
// number of bytes than `expectedBytes`.
double curlSeconds(const std::vector<std::string>& extra, std::int64_t expectedBytes) {
  std::vector<std::string> arguments = {"curl", "-s", "-f", "-o", "/dev/null", "-w", "%{size_download}"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  int out[2];
  if (::pipe(out) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(arguments, out[1]);
  ::close(out[1]);
  std::string written;
  char buffer[64];
  for (ssize_t got = 0; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  const bool fetched = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return fetched && written == std::to_string(expectedBytes) ? seconds : -1;
}

void largeDownloadRelayedOverWebSocket(benchmark::State& state) {
  Roads& roads = Roads::shared();
  if (!roads.webSocket || !roads.webSocket->isConnected()) return state.SkipWithError("the bridge did not connect");
  const std::vector<std::string> relayed = {"-H", "X-Kestrova-Relay-Authorization: Bearer phone",
                                            roads.relay.url("/relay/v2/tunnels/ws/origin/kestrova/v1/large")};
  static bool warm = false;
  if (!warm && curlSeconds(relayed, kLargeBytes) < 0) return state.SkipWithError("the relayed warm-up download failed");
  warm = true;
  double seconds = 0;
  std::int64_t peakGrowth = 0;
  for (auto _ : state) {
    const std::int64_t baseline = residentBytes();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peakGrowth = std::max(peakGrowth, residentBytes() - baseline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    seconds = curlSeconds(relayed, kLargeBytes);
    done = true;
    sampler.join();
    if (seconds < 0) return state.SkipWithError("the relayed download failed");
    state.SetIterationTime(seconds);
  }
  state.counters["MB_per_s"] = static_cast<double>(kLargeBytes) / 1e6 / seconds;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakGrowth) / (1 << 20);
  benchRecordMachine(state);
}

void largeDownloadDirect(benchmark::State& state) {
  Roads& roads = Roads::shared();
  static bool warm = false;
  if (!warm && curlSeconds({roads.origin.url("/kestrova/v1/large")}, kLargeBytes) < 0) {
    return state.SkipWithError("the direct warm-up download failed");
  }
  warm = true;
  double seconds = 0;
  for (auto _ : state) {
    seconds = curlSeconds({roads.origin.url("/kestrova/v1/large")}, kLargeBytes);
    if (seconds < 0) return state.SkipWithError("the direct download failed");
    state.SetIterationTime(seconds);
  }
  state.counters["MB_per_s"] = static_cast<double>(kLargeBytes) / 1e6 / seconds;
  benchRecordMachine(state);
}

const bool largeRoundsRegistered = registerAlternatingRounds(
    {{"largeDownloadRelayedOverWebSocket", largeDownloadRelayedOverWebSocket}, {"largeDownloadDirect", largeDownloadDirect}},
    [](benchmark::internal::Benchmark* benchmark) { benchmark->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond); });

constexpr int kSmallGetsPerRoad = 3000;

// One small GET on a new connection; its round trip in ms, or a negative number when it failed.
double smallGetMilliseconds(URLLoader& loader, const std::string& url) {
  URLRequest get;
  get.url = url;
  get.headers = {{"X-Kestrova-Relay-Authorization", "Bearer phone"}};
  const auto start = std::chrono::steady_clock::now();
  const auto answer = loader.load(get, std::chrono::seconds(30));
  const double milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return answer.response.status == 200 ? milliseconds : -1;
}

// The median of `samples` with a 95 % interval from the order statistics: the ranks n/2 ∓ 0.98·√n
// bound the median with about 95 % confidence whatever the distribution.
struct Median {
  double value = 0;
  double low = 0;
  double high = 0;
};

Median medianWithInterval(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double count = static_cast<double>(samples.size());
  const double spread = 0.98 * std::sqrt(count);
  const auto rank = [&](double at) {
    return samples[static_cast<std::size_t>(std::clamp(at, 0.0, count - 1))];
  };
  return {rank(count / 2), rank(std::floor(count / 2 - spread)), rank(std::ceil(count / 2 + spread))};
}

void reportRoad(benchmark::State& state, const std::string& road, const std::vector<double>& samples) {
  const Median median = medianWithInterval(samples);
  state.counters[road + "_p50_ms"] = median.value;
  state.counters[road + "_p50_low_ms"] = median.low;
  state.counters[road + "_p50_high_ms"] = median.high;
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  state.counters[road + "_p99_ms"] = sorted[sorted.size() * 99 / 100];
}

// The four roads in turn, kSmallGetsPerRoad requests each.
void smallGetsInTurn(benchmark::State& state) {
  Roads& roads = Roads::shared();
  if (!roads.webSocket || !roads.webSocket->isConnected() || !roads.longPoll) return state.SkipWithError("the bridges did not connect");
  const std::vector<std::string> urls = {roads.relay.url("/relay/v2/tunnels/ws/origin/kestrova/v2/status"),
                                         roads.relay.url("/relay/kestrova-relay/v1/tunnels/lp/kestrova/v2/status"),
                                         roads.origin.url("/kestrova/v2/status"), roads.relay.url("/control/state")};
  URLLoader loader;
  std::vector<std::vector<double>> samples(urls.size());
  for (auto _ : state) {
    for (auto& road : samples) road.clear();
    // A few turns first, untimed, so that no road pays for the first connections alone.
    for (int turn = 0; turn < 20; ++turn) {
      for (const auto& url : urls) smallGetMilliseconds(loader, url);
    }
    for (int turn = 0; turn < kSmallGetsPerRoad; ++turn) {
      for (std::size_t road = 0; road < urls.size(); ++road) {
        const double milliseconds = smallGetMilliseconds(loader, urls[road]);
        if (milliseconds < 0) return state.SkipWithError("a small GET failed");
        samples[road].push_back(milliseconds);
      }
    }
  }
  reportRoad(state, "webSocket", samples[0]);
  reportRoad(state, "longPolling", samples[1]);
  reportRoad(state, "direct", samples[2]);
  reportRoad(state, "standIn", samples[3]);
  // The relay's excess over its anchor, turn by turn: each turn's requests met the same moment.
  std::vector<double> excess;
  for (std::size_t turn = 0; turn < samples[0].size(); ++turn) excess.push_back(samples[0][turn] - samples[2][turn] - samples[3][turn]);
  const Median turnExcess = medianWithInterval(excess);
  state.counters["webSocket_excess_turn_median_ms"] = turnExcess.value;
  state.counters["webSocket_excess_turn_low_ms"] = turnExcess.low;
  state.counters["webSocket_excess_turn_high_ms"] = turnExcess.high;
  state.counters["webSocket_excess_of_p50s_ms"] =
      medianWithInterval(samples[0]).value - medianWithInterval(samples[2]).value - medianWithInterval(samples[3]).value;
  state.counters["requests_per_road"] = static_cast<double>(samples[0].size());
  benchRecordMachine(state);
}
BENCHMARK(smallGetsInTurn)->Iterations(1)->Repetitions(benchPairRounds)->Unit(benchmark::kSecond);

class InstantMinter final : public AgentRelayTokenMinter {
 public:
  RelayMintedToken mint(const std::string& scope, std::optional<std::int64_t> ttl, const std::string&) override {
    return RelayMintedToken{"v1.e30.bench", scope, "t", "mac-bench", 1'000, 1'000 + ttl.value_or(3600)};
  }
};

void cachedRelayTokenAnswers(benchmark::State& state) {
  BenchScratchFolder folder("kestrova-relay-token-bench");
  std::ofstream(folder.path() / "bridge-token") << "bridge\n";
  AgentRelayCredentialManager::Configuration configuration;
  configuration.relayBaseURL = "https://relay.example";
  configuration.tunnelID = "t";
  configuration.targetDeviceID = "mac-bench";
  configuration.bridgeTokenFile = folder.path() / "bridge-token";
  AgentRelayCredentialManager manager(configuration, std::make_shared<InstantMinter>(), {});
  const Date now = dates::fromWholeSeconds(2'000);
  manager.relayCredentials(now);
  for (auto _ : state) benchmark::DoNotOptimize(manager.relayCredentials(now).expiresAt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(cachedRelayTokenAnswers)->Threads(1)->Threads(4);

void mintRoundTripWithTheStandIn(benchmark::State& state) {
  Roads& roads = Roads::shared();
  if (!roads.relay.ready()) return state.SkipWithError("no relay");
  AgentRelayWorkerClient client(roads.relay.url("/relay"), "ws");
  for (auto _ : state) benchmark::DoNotOptimize(client.mint("relay", 604'800, kBridgeToken).expiresAt);
}
BENCHMARK(mintRoundTripWithTheStandIn)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
