#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/connectivity/DirectTCPReachabilityProbe.h"
#include "core/connectivity/ManualNetworkPathSource.h"
#include "core/connectivity/OriginRouteManager.h"

// What choosing a route to a computer costs: the hot route (no probe), a cold race won by a LAN
// listener on loopback, and a race whose LAN address is black-holed so the relay wins after its
// 0.5 s delay; beside them one bare TCP connect to the same listener, the floor of any probe. The
// counters give the threads and descriptors a race holds while its winner's operation runs.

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

int connectTo(std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// Accepts and closes every connection, so that its queue never fills.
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

// Its accept queue full: new handshakes are dropped and connects go unanswered.
class BlackHole {
 public:
  BlackHole() {
    fd_ = listenOnLoopback(0, port_);
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int client = connectTo(port_, false);
      fillers_.push_back(client);
      pollfd done{client, POLLOUT, 0};
      if (::poll(&done, 1, 200) == 0) break;
    }
  }
  ~BlackHole() {
    for (const int client : fillers_) ::close(client);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

std::int64_t countEntries(const char* folder) {
  std::int64_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

struct RaceFixture {
  RaceFixture() {
    path.set(true, "net-bench", false, false);
    manager = std::make_unique<OriginRouteManager>(cache, path,
                                                   &DirectTCPReachabilityProbe::racingProbe);
  }
  // Forgets the hot and the remembered route, so that the next call races from nothing.
  void forgetRoutes() {
    manager->invalidateHotRoute(std::nullopt);
    cache->reset();
  }
  std::shared_ptr<OriginRouteCache> cache = std::make_shared<OriginRouteCache>();
  ManualNetworkPathSource path;
  std::unique_ptr<OriginRouteManager> manager;
};

bool neverARouteFailure(const std::exception_ptr&) { return false; }

std::string loopbackURL(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

void BM_SelectHotRoute(benchmark::State& state) {
  Listener listener;
  RaceFixture fixture;
  const std::vector<OriginRouteCandidate> candidates{{V3RouteKind::lan, loopbackURL(listener.port())},
                                                     {V3RouteKind::relay, "https://relay.invalid/t/1"}};
  const auto noop = [](const OriginRouteCandidate&) { return 0; };
  fixture.manager->perform(std::nullopt, candidates, 5, neverARouteFailure, noop);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.manager->perform(std::nullopt, candidates, 5, neverARouteFailure, noop).value);
  }
}
BENCHMARK(BM_SelectHotRoute)->Unit(benchmark::kMicrosecond);

void BM_SelectColdReachableLan(benchmark::State& state) {
  Listener listener;
  RaceFixture fixture;
  const std::vector<OriginRouteCandidate> candidates{{V3RouteKind::lan, loopbackURL(listener.port())},
                                                     {V3RouteKind::publicInternet, "http://127.0.0.1:9"},
                                                     {V3RouteKind::relay, "https://relay.invalid/t/1"}};
  const std::int64_t threadsBefore = countEntries("/proc/self/task");
  const std::int64_t descriptorsBefore = countEntries("/proc/self/fd");
  std::int64_t threads = 0;
  std::int64_t descriptors = 0;
  for (auto _ : state) {
    fixture.forgetRoutes();
    fixture.manager->perform(std::nullopt, candidates, 5, neverARouteFailure, [&](const OriginRouteCandidate&) {
      threads = countEntries("/proc/self/task") - threadsBefore;
      descriptors = countEntries("/proc/self/fd") - descriptorsBefore;
      return 0;
    });
  }
  state.counters["race_threads"] = static_cast<double>(threads);
  state.counters["race_fds"] = static_cast<double>(descriptors);
}
BENCHMARK(BM_SelectColdReachableLan)->Unit(benchmark::kMicrosecond);

void BM_SelectRelayPastABlackHoledLan(benchmark::State& state) {
  BlackHole hole;
  RaceFixture fixture;
  const std::vector<OriginRouteCandidate> candidates{{V3RouteKind::lan, loopbackURL(hole.port())},
                                                     {V3RouteKind::relay, "https://relay.invalid/t/1"}};
  const std::int64_t threadsBefore = countEntries("/proc/self/task");
  const std::int64_t descriptorsBefore = countEntries("/proc/self/fd");
  std::int64_t threads = 0;
  std::int64_t descriptors = 0;
  for (auto _ : state) {
    fixture.forgetRoutes();
    fixture.manager->perform(std::nullopt, candidates, 5, neverARouteFailure, [&](const OriginRouteCandidate&) {
      threads = countEntries("/proc/self/task") - threadsBefore;
      descriptors = countEntries("/proc/self/fd") - descriptorsBefore;
      return 0;
    });
  }
  state.counters["race_threads"] = static_cast<double>(threads);
  state.counters["race_fds"] = static_cast<double>(descriptors);
}
BENCHMARK(BM_SelectRelayPastABlackHoledLan)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_BareTCPConnect(benchmark::State& state) {
  Listener listener;
  for (auto _ : state) {
    const int fd = connectTo(listener.port(), true);
    ::close(fd);
  }
}
BENCHMARK(BM_BareTCPConnect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
