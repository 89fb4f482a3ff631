// The route manager against real listeners: the agent's own executable on 127.0.0.1 as the LAN
// address, an answerer on 127.0.0.2 as the public one, a black hole, refused ports and the relay
// stand-in. Each operation is a status GET over the chosen route; race delays and budgets run on a
// fake clock that the test moves, while connects take real time.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "phone/connectivity/DirectEndpointFallbackError.h"
#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/connectivity/OriginRouteError.h"
#include "phone/connectivity/OriginRouteManager.h"
#include "core/relay/RelayStandIn.h"
#include "platform/net/URLComponents.h"
#include "RouteListeners.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace origin_route_manager_test {

using namespace std::chrono_literals;

// What the operation throws when it cannot use the route at all.
struct RouteBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool onlyRouteBroken(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RouteBroken&) {
    return true;
  } catch (...) {
    return false;
  }
}

// One GET of <base>/kestrova/v1/status; the answer's status code, whatever it is.
int statusGet(const std::string& base) {
  const auto parts = URLComponents::parse(base);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(*parts->port)));
  ::inet_pton(AF_INET, parts->decodedHost().c_str(), &address.sin_addr);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw RouteBroken("cannot connect to " + base);
  }
  const std::string request = "GET " + parts->percentEncodedPath + "/kestrova/v1/status HTTP/1.1\r\nHost: " +
                              parts->decodedHost() + "\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char head[12] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t count = ::recv(fd, head + got, sizeof head - got, 0);
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  ::close(fd);
  if (got < sizeof head || std::string(head, 5) != "HTTP/") throw RouteBroken("no answer from " + base);
  return std::stoi(std::string(head + 9, 3));
}

class OriginRouteManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new testing::RunningAgent(); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    ASSERT_TRUE(publicAnswerer_.ok()) << "cannot listen on 127.0.0.2";
    path_.set(true, "net-home", false, false);
  }

  std::unique_ptr<OriginRouteManager> makeManager(OriginRacePolicy policy = OriginRacePolicy::standard,
                                                  NetworkPathSource* source = nullptr) {
    return std::make_unique<OriginRouteManager>(
        cache_, source != nullptr ? *source : path_,
        [this](const std::string& url, double timeout, std::stop_token stop) {
          ++probes_;
          const bool watched = slowURLs_.count(url) == 0;
          if (watched) ++probing_;
          const bool reachable = DirectTCPReachabilityProbe::racingProbe(url, timeout, stop);
          // A reachable answer keeps the race busy until an operation starts.
          if (reachable) ++pending_;
          if (watched) --probing_;
          return reachable;
        },
        std::move(policy), clock_);
  }

  // Runs `call` on a thread of its own and moves the fake clock, one wait's end at a time and never
  // past `limit` fake seconds, whenever the race is idle: `awaitProbes` probes have begun, none of a
  // live address is running, no reachable answer or operation is under way, and nothing changed for
  // a while (a race thread may still be starting). So a step of the clock never overtakes real work
  // that would have finished first had time run normally.
  template <class Call>
  auto drive(Call call, double limit, int awaitProbes = 0) -> decltype(call()) {
    pending_ = 0;
    const int probesBefore = probes_;
    auto future = std::async(std::launch::async, call);
    auto idleSince = std::chrono::steady_clock::now();
    while (future.wait_for(2ms) != std::future_status::ready) {
      if (probes_ - probesBefore < awaitProbes || probing_ != 0 || pending_ > 0 || operating_ != 0) {
        idleSince = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - idleSince < 200ms) continue;
      const auto wait = clock_.nextWait(5ms);
      if (wait && elapsed() + std::chrono::duration<double>(*wait).count() <= limit + 1e-9) clock_.advance(*wait);
    }
    return future.get();
  }

  // The fake seconds since the test began.
  double elapsed() const { return std::chrono::duration<double>(clock_.monotonicNow() - start_).count(); }

  // Runs a status GET over the route, noting when it ran; `broken` routes throw RouteBroken.
  OriginRouteManager::Result<int> perform(OriginRouteManager& manager, const std::vector<OriginRouteCandidate>& candidates,
                                          double budget = 5, std::vector<V3RouteKind> broken = {}, double limit = 1e9,
                                          int awaitProbes = 0) {
    return drive(
        [&] {
          return manager.perform(std::nullopt, candidates, budget, onlyRouteBroken, [&](const OriginRouteCandidate& route) {
            ranAt_.push_back(elapsed());
            ++operating_;
            if (pending_ > 0) --pending_;
            struct Done {
              std::atomic<int>& operating;
              ~Done() { --operating; }
            } done{operating_};
            if (std::find(broken.begin(), broken.end(), route.kind) != broken.end()) throw RouteBroken("route refused by the test");
            return statusGet(route.url);
          });
        },
        limit, awaitProbes);
  }

  OriginRouteCandidate lan() const { return {V3RouteKind::lan, "http://127.0.0.1:" + std::to_string(agent_->httpPort())}; }
  OriginRouteCandidate publicRoute() const { return {V3RouteKind::publicInternet, publicAnswerer_.url()}; }

  static testing::RunningAgent* agent_;
  testing::StatusAnswerer publicAnswerer_{"127.0.0.2"};
  FakeClock clock_;
  const std::chrono::steady_clock::time_point start_ = clock_.monotonicNow();
  ManualNetworkPathSource path_{clock_};
  std::shared_ptr<OriginRouteCache> cache_ = std::make_shared<OriginRouteCache>();
  std::atomic<int> probes_{0};
  std::atomic<int> probing_{0};    // probes of live addresses under way
  std::atomic<int> pending_{0};    // reachable answers not yet taken up by an operation
  std::atomic<int> operating_{0};  // operations under way
  std::set<std::string> slowURLs_;  // black holes: their probes only end by time-out or stop
  std::vector<double> ranAt_;
};

testing::RunningAgent* OriginRouteManagerTest::agent_ = nullptr;

TEST_F(OriginRouteManagerTest, AHotRouteIsReusedWithoutAProbeForAMinuteOnTheSameNetwork) {
  const auto manager = makeManager();
  testing::RelayStandIn relay({"--base", "/relay"});
  const OriginRouteCandidate relayRoute{V3RouteKind::relay, relay.url("/relay/v2/tunnels/t1/origin")};

  EXPECT_EQ(perform(*manager, {lan(), relayRoute}, 5, {}, 0).route, lan());
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(manager->hotRoute(), lan());
  EXPECT_EQ(cache_->route("net-home", clock_.now())->url, lan().url);

  clock_.advance(10s);
  EXPECT_EQ(perform(*manager, {lan(), relayRoute}, 5, {}, 10).route, lan());
  EXPECT_EQ(probes_, 1);

  // Every success renews the hot route: it lasts 60 s from the last one.
  clock_.advance(59s);
  EXPECT_EQ(perform(*manager, {lan(), relayRoute}, 5, {}, 69).route, lan());
  EXPECT_EQ(probes_, 1);
  clock_.advance(60s);
  EXPECT_EQ(perform(*manager, {lan(), relayRoute}, 5, {}, 129).route, lan());
  EXPECT_EQ(probes_, 2);

  // Another network state (same identity, new generation) races again too.
  path_.set(true, "net-home", true, false);
  path_.set(true, "net-home", false, false);
  EXPECT_EQ(perform(*manager, {lan(), relayRoute}, 5, {}, 129).route, lan());
  EXPECT_EQ(probes_, 3);
}

TEST_F(OriginRouteManagerTest, ABlackHoledLanLosesToTheRelayAndIsProbedAgainUntilItAnswers) {
  testing::BlackHoleListener hole;
  if (!hole.ok()) GTEST_SKIP() << "the kernel answered every handshake; no black hole here";
  testing::RelayStandIn relay({"--base", "/relay"});
  OriginRacePolicy policy;
  policy.lanProbeTimeout = 1;  // real seconds per probe of the black hole
  const auto manager = makeManager(policy);
  const OriginRouteCandidate blackHoled{V3RouteKind::lan, hole.url()};
  slowURLs_.insert(hole.url());
  const OriginRouteCandidate relayRoute{V3RouteKind::relay, relay.url("/relay/v2/tunnels/t1/origin")};
  const std::size_t descriptorsBefore = testing::openDescriptorCount();

  const auto result = perform(*manager, {blackHoled, relayRoute}, 5, {}, 0.5, 1);
  EXPECT_EQ(result.route, relayRoute);
  ASSERT_EQ(ranAt_.size(), 1u);
  EXPECT_DOUBLE_EQ(ranAt_[0], 0.5);
  // The black hole's probe was stopped with the race: no socket of it is left once its thread has
  // seen the stop (the answer does not wait for that, so on a busy machine it can come a moment later).
  EXPECT_TRUE(testing::eventually([&] { return testing::openDescriptorCount() == descriptorsBefore; }))
      << testing::openDescriptorCount() << " descriptors open, " << descriptorsBefore << " before";
  EXPECT_EQ(cache_->route("net-home", clock_.now())->kind, V3RouteKind::relay);

  // Failback: the LAN candidate is probed after 15 s, then 60 s more, then 120 s more.
  int probesSoFar = probes_;
  for (const auto wait : {15s, 60s}) {
    ASSERT_EQ(clock_.nextWait(), std::chrono::microseconds(wait));
    clock_.advance(wait);
    ASSERT_TRUE(testing::eventually([&] { return probes_ == probesSoFar + 1; }));
    ++probesSoFar;
  }
  ASSERT_EQ(clock_.nextWait(), std::chrono::microseconds(120s));
  EXPECT_EQ(manager->hotRoute(), relayRoute);
  hole.open();
  clock_.advance(120s);
  ASSERT_TRUE(testing::eventually([&] {
    const auto remembered = cache_->route("net-home", clock_.now());
    return remembered && remembered->kind == V3RouteKind::lan;
  }));
  EXPECT_EQ(cache_->route("net-home", clock_.now())->url, hole.url());
  EXPECT_FALSE(manager->hotRoute());
  // Its work done, the failback waits for nothing more.
  EXPECT_TRUE(testing::eventually([&] { return !clock_.nextWait(10ms); }));
}

TEST_F(OriginRouteManagerTest, ARouteFailureMovesOnToTheNextReachableCandidate) {
  const auto manager = makeManager();
  const auto result = perform(*manager, {lan(), publicRoute()}, 5, {V3RouteKind::lan}, 0.25, 1);
  EXPECT_EQ(result.route, publicRoute());
  EXPECT_EQ(result.value, 200);
  EXPECT_EQ(ranAt_, (std::vector<double>{0, 0.25}));
  EXPECT_EQ(probes_, 2);  // no new race after the failure
  EXPECT_EQ(cache_->route("net-home", clock_.now())->kind, V3RouteKind::publicInternet);
}

TEST_F(OriginRouteManagerTest, AnErrorThatIsNoRouteFailureEndsTheCallAndLeavesTheCacheAlone) {
  const auto manager = makeManager();
  const auto call = [&] {
    return manager->perform(std::nullopt, {lan(), publicRoute()}, 5, onlyRouteBroken,
                            [](const OriginRouteCandidate&) -> int { throw std::logic_error("bad request"); });
  };
  EXPECT_THROW(drive(call, 1), std::logic_error);
  EXPECT_FALSE(cache_->route("net-home", clock_.now()));
  EXPECT_FALSE(manager->hotRoute());
}

TEST_F(OriginRouteManagerTest, WhenNothingAnswersTheFirstUnreachableUrlIsReportedAndTheRememberedRouteForgotten) {
  const auto manager = makeManager();
  const OriginRouteCandidate refusedLan{V3RouteKind::lan, testing::refusedURL()};
  const OriginRouteCandidate refusedPublic{V3RouteKind::publicInternet, testing::refusedURL("127.0.0.2")};
  cache_->remember(V3RouteKind::lan, "http://192.0.2.1:8080", "net-home", clock_.now());
  try {
    perform(*manager, {refusedLan, refusedPublic}, 5, {}, 1e9, 1);
    FAIL() << "no route should have carried the call";
  } catch (const DirectEndpointFallbackError& error) {
    EXPECT_EQ(error.errorCase(), DirectEndpointFallbackError::Case::unreachable);
    EXPECT_EQ(error.url(), refusedLan.url);
    EXPECT_STREQ(error.what(), "The computer did not answer at 127.0.0.1.");
  }
  EXPECT_TRUE(ranAt_.empty());
  EXPECT_FALSE(cache_->route("net-home", clock_.now()));

  // The operation's own route failure outranks an unanswered probe.
  try {
    perform(*manager, {lan(), refusedPublic}, 5, {V3RouteKind::lan}, 1e9, 1);
    FAIL() << "no route should have carried the call";
  } catch (const RouteBroken&) {
  }
}

TEST_F(OriginRouteManagerTest, ABudgetOfZeroLeavesOnlyTheHotRoute) {
  const auto manager = makeManager();
  testing::RelayStandIn relay({"--base", "/relay"});
  const OriginRouteCandidate relayRoute{V3RouteKind::relay, relay.url("/relay/v2/tunnels/t1/origin")};
  try {
    perform(*manager, {lan(), relayRoute}, 0);
    FAIL() << "a spent budget should reach nothing";
  } catch (const DirectEndpointFallbackError& error) {
    EXPECT_EQ(error.url(), lan().url);
  }
  EXPECT_EQ(probes_, 0);

  EXPECT_EQ(perform(*manager, {lan(), relayRoute}, 5, {}, 0.5).route, lan());
  EXPECT_EQ(perform(*manager, {lan(), relayRoute}, 0, {}, 0.5).route, lan());
  EXPECT_EQ(probes_, 1);
}

TEST_F(OriginRouteManagerTest, NoCandidateOrNoNetworkFailsWithoutProbingOrRunning) {
  const auto manager = makeManager();
  const auto expectRouteError = [&](const std::vector<OriginRouteCandidate>& candidates, OriginRouteError::Case expected,
                                    const char* text) {
    try {
      perform(*manager, candidates);
      FAIL() << text;
    } catch (const OriginRouteError& error) {
      EXPECT_EQ(error.errorCase(), expected);
      EXPECT_STREQ(error.what(), text);
    }
  };
  expectRouteError({}, OriginRouteError::Case::noRoute, "No address is configured for the computer.");
  path_.set(false, "offline", false, false);
  expectRouteError({lan()}, OriginRouteError::Case::offline, "This device is offline.");
  EXPECT_EQ(probes_, 0);
  EXPECT_TRUE(ranAt_.empty());
}

TEST_F(OriginRouteManagerTest, WithoutAPathTheRaceRunsButRemembersNothing) {
  ManualNetworkPathSource silent(clock_);
  const auto manager = makeManager(OriginRacePolicy::standard, &silent);
  const auto result = perform(*manager, {lan(), lan(), publicRoute()}, 5, {}, 0.25);
  EXPECT_EQ(result.route, lan());
  EXPECT_EQ(ranAt_, (std::vector<double>{0.25}));  // after the first-path wait
  EXPECT_EQ(probes_, 1);                            // duplicates race once
  EXPECT_FALSE(manager->hotRoute());
  EXPECT_FALSE(cache_->route("net-home", clock_.now()));
}

TEST_F(OriginRouteManagerTest, APathChangeClearsHotRoutesAndFailbacksAndTellsTheHandlers) {
  const auto manager = makeManager();
  std::vector<NetworkPathSnapshot> heard;
  const Uuid handler = manager->addPathChangeHandler([&](const NetworkPathSnapshot& snapshot) { heard.push_back(snapshot); });
  const OriginRouteCandidate refusedLan{V3RouteKind::lan, testing::refusedURL()};
  EXPECT_EQ(perform(*manager, {refusedLan, publicRoute()}, 5, {}, 0.25).route, publicRoute());
  EXPECT_EQ(manager->hotRoute(), publicRoute());
  ASSERT_EQ(clock_.nextWait(), std::chrono::microseconds(15s));  // the failback's first wait

  path_.set(true, "net-office", false, false);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].identity, "net-office");
  EXPECT_FALSE(manager->hotRoute());
  EXPECT_TRUE(testing::eventually([&] { return !clock_.nextWait(10ms); }));  // the failback stopped

  manager->removePathChangeHandler(handler);
  path_.set(true, "net-home", false, false);
  EXPECT_EQ(heard.size(), 1u);
}

TEST(OriginRouteManagerShared, ReadsTheRouteFileWithoutWritingItByDefault) {
  EXPECT_TRUE(OriginRouteManager::shared().cache()->readOnly());
  EXPECT_EQ(OriginRouteManager::shared().cache()->file()->filename(), "origin-routes.json");
}

// A probe that is slow to stop (a lookup the system will not cut short) must not hold up the
// answer once another candidate has won; the manager joins its thread later.
TEST(OriginRouteManagerRace, ReturnsOnceAWinnerIsKnownWithoutWaitingForSlowProbes) {
  FakeClock clock;
  ManualNetworkPathSource path{clock};
  path.set(true, "net-home", false, false);
  OriginRacePolicy policy;
  policy.lanStagger = 0;  // both LAN candidates start at once: no fake time has to pass
  // The slow probe is deaf to the stop and ends only when the test lets it, once the call answered
  // (or after three minutes: a call that waited for it fails then instead of hanging).
  auto startedSignal = std::make_shared<std::promise<void>>();
  const auto slowProbeStarted = std::make_shared<std::shared_future<void>>(startedSignal->get_future().share());
  auto releaseSignal = std::make_shared<std::promise<void>>();
  const auto slowProbeReleased = std::make_shared<std::shared_future<void>>(releaseSignal->get_future().share());
  const auto slowProbeEnded = std::make_shared<std::atomic<bool>>(false);
  const OriginRouteCandidate slow{V3RouteKind::lan, "http://10.255.0.1:8443"};
  const OriginRouteCandidate quick{V3RouteKind::lan, "http://10.255.0.2:8443"};
  auto manager = std::make_unique<OriginRouteManager>(
      std::make_shared<OriginRouteCache>(), path,
      [startedSignal, slowProbeStarted, slowProbeReleased, slowProbeEnded, slowURL = slow.probeURL](
          const std::string& url, double, std::stop_token) {
        if (url != slowURL) {
          // The quick probe wins only once the slow one is under way: on a busy machine the slow
          // probe's thread could otherwise start after the winner is known and never probe at all.
          slowProbeStarted->wait_for(std::chrono::minutes(3));
          return true;
        }
        startedSignal->set_value();
        slowProbeReleased->wait_for(std::chrono::minutes(3));
        slowProbeEnded->store(true);
        return false;
      },
      policy, clock);

  const auto result = manager->perform(std::nullopt, {slow, quick}, 5, onlyRouteBroken,
                                       [](const OriginRouteCandidate& route) { return route.url; });
  EXPECT_EQ(result.route, quick);
  EXPECT_FALSE(slowProbeEnded->load()) << "the call waited for the slow probe";
  releaseSignal->set_value();
  manager.reset();  // joins the slow probe's thread
  EXPECT_TRUE(slowProbeEnded->load());
}

}  // namespace origin_route_manager_test
}  // namespace kestrova
