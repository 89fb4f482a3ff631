#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/connectivity/DirectTCPReachabilityProbe.h"
#include "core/connectivity/ManualNetworkPathSource.h"
#include "core/lan/DirectLanAppGroupConfigKeys.h"
#include "core/lan/DirectLanAppGroupRouteExecutor.h"
#include "platform/keystore/InMemoryKeyStore.h"

// What running an operation through the route executor costs on top of the operation: `perform`
// with a warm route and an operation that does nothing, beside the same operation called directly;
// and a cold route choice whose first LAN address never answers (its handshakes are dropped) while
// the second listens, which the race should settle well inside the 5 s selection budget.

namespace kestrova {
namespace {

int listenOnLoopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Accepts and closes every connection.
class Listener {
 public:
  Listener() {
    fd_ = listenOnLoopback(4096, port_);
    thread_ = std::thread([this] {
      for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(client);
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A listener whose accept queue is full: new handshakes are dropped, so a probe hears nothing.
class SilentAddress {
 public:
  SilentAddress() {
    fd_ = listenOnLoopback(0, port_);
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(client);
      pollfd done{client, POLLOUT, 0};
      if (::poll(&done, 1, 200) == 0) break;
    }
  }
  ~SilentAddress() {
    for (const int client : fillers_) ::close(client);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

std::string loopbackURL(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// One origin's pairing in an app group of its own: a plain HTTP primary address with a bearer token,
// and the stored addresses behind it.
class PairedAppGroup {
 public:
  PairedAppGroup(const std::string& primary, const std::vector<DirectPairingEndpoint>& others) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    folders_ = {folder_ / "config", folder_ / "data"};
    auto defaults = OriginScope::legacy().defaults(folders_);
    defaults->setString(DirectLanAppGroupConfigKeys::endpointURL, primary);
    defaults->setString(DirectLanAppGroupConfigKeys::bearerToken, "bench-token");
    defaults->setData(DirectLanAppGroupConfigKeys::endpointCandidates, *DirectPairingEndpoint::encodeList(others));
    path_.set(true, "net-bench", false, false);
  }
  ~PairedAppGroup() {
    background_->drain();
    std::filesystem::remove_all(folder_);
  }

  // An executor over a fresh route manager (no hot or remembered route) with the TCP probe.
  DirectLanAppGroupRouteExecutor executor() {
    DirectLanAppGroupRouteExecutor::Options options;
    options.manager = std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), path_,
                                                           &DirectTCPReachabilityProbe::racingProbe);
    options.background = background_;
    options.endpointListRefresher = std::make_shared<DirectEndpointListRefresher>();
    options.credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
    return DirectLanAppGroupRouteExecutor(
        DirectLanAppGroupConfigReader::forScope(OriginScope::legacy(), std::make_shared<InMemoryKeyStore>(), folders_), options);
  }

 private:
  std::filesystem::path folder_;
  UserDefaultsFolders folders_;
  ManualNetworkPathSource path_;
  std::shared_ptr<DirectRouteBackgroundQueue> background_ = std::make_shared<DirectRouteBackgroundQueue>();
};

int noOperation(const DirectLanEndpointConfig& config) { return static_cast<int>(config.baseURL.size()); }

void BM_PerformOverAWarmRoute(benchmark::State& state) {
  Listener listener;
  PairedAppGroup appGroup(loopbackURL(listener.port()), {});
  const auto executor = appGroup.executor();
  executor.perform(noOperation);
  for (auto _ : state) benchmark::DoNotOptimize(executor.perform(noOperation));
}
BENCHMARK(BM_PerformOverAWarmRoute)->Unit(benchmark::kMicrosecond);

void BM_TheOperationCalledDirectly(benchmark::State& state) {
  DirectLanEndpointConfig config;
  config.baseURL = "http://127.0.0.1:8080";
  for (auto _ : state) {
    benchmark::DoNotOptimize(config);
    benchmark::DoNotOptimize(noOperation(config));
  }
}
BENCHMARK(BM_TheOperationCalledDirectly)->Unit(benchmark::kNanosecond);

void BM_ColdRouteChoiceWithTheFirstLanAddressSilent(benchmark::State& state) {
  SilentAddress silent;
  Listener listener;
  PairedAppGroup appGroup(loopbackURL(silent.port()), {{DirectPairingEndpointKind::lan, loopbackURL(listener.port())}});
  std::string chosen;
  for (auto _ : state) {
    const auto executor = appGroup.executor();
    chosen = executor.perform([](const DirectLanEndpointConfig& config) { return config.baseURL; });
  }
  state.SetLabel(chosen == loopbackURL(listener.port()) ? "the listening address" : "unexpected: " + chosen);
}
BENCHMARK(BM_ColdRouteChoiceWithTheFirstLanAddressSilent)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
