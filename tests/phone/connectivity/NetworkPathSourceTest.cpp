/*
 * Drives network path sources and checks the numbered snapshots they publish. A state enters
 * through set() or from the operating system, is compared with the current one and, if different,
 * gets the next generation and goes to observers and to threads blocked in firstPath(). The timing
 * tests replace real time with a FakeClock, so a wait ends by a publication or by an explicit
 * advance(). Identities are checked first from literal lists, then from path objects, and last
 * against real interfaces in a private network namespace.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/connectivity/NetworkIdentity.h"
#include "phone/connectivity/SystemNetworkPathSource.h"
#include "support/IpCommand.h"

namespace kestrova {
namespace network_path_source_test {

using testing::runIp;

using namespace std::chrono_literals;

TEST(ManualNetworkPathSource, CountsDistinctStatesAndDropsRepeats) {
  ManualNetworkPathSource source;
  EXPECT_FALSE(source.current());
  int calls = 0;
  source.addObserver([&](const NetworkPathSnapshot&) { ++calls; });

  source.set(true, "net-a", false, false);
  EXPECT_EQ(source.current(), (NetworkPathSnapshot{true, "net-a", 1, false, false}));
  // An exact repeat publishes nothing, so generation and call count both stay at 1.
  source.set(true, "net-a", false, false);
  EXPECT_EQ(source.current()->generation, 1u);
  EXPECT_EQ(calls, 1);

  // Each fact on its own is a change, the flags included.
  source.set(true, "net-a", true, false);
  EXPECT_EQ(source.current(), (NetworkPathSnapshot{true, "net-a", 2, true, false}));
  // Three more single changes, to the last flag, the satisfied state and the identity, take the
  // generation from 2 to 5.
  source.set(true, "net-a", true, true);
  source.set(false, "net-a", true, true);
  source.set(false, "offline", true, true);
  EXPECT_EQ(source.current()->generation, 5u);
  EXPECT_EQ(calls, 5);
}

TEST(ManualNetworkPathSource, ObserversHearOnlyLaterChangesAndMayCallBackIn) {
  ManualNetworkPathSource source;
  source.set(true, "net-a", false, false);
  std::vector<NetworkPathSnapshot> heard;
  // The callback captures self by reference, so it must exist before addObserver() returns the
  // real id. That is in time because registering does not call the observer.
  Uuid self = Uuid::random();
  self = source.addObserver([&](const NetworkPathSnapshot& snapshot) {
    // Reading, adding and removing from inside a call-out must not deadlock.
    EXPECT_EQ(source.current(), snapshot);
    heard.push_back(snapshot);
    source.removeObserver(self);
    source.addObserver([](const NetworkPathSnapshot&) {});
  });
  EXPECT_TRUE(heard.empty());
  source.set(true, "net-b", false, false);
  source.set(true, "net-c", false, false);
  // The observer removed itself while handling net-b, so net-c does not reach it. The size is
  // asserted because heard[0] is read next.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].identity, "net-b");
  source.removeObserver(Uuid::random());  // unknown: ignored
}

TEST(ManualNetworkPathSource, FirstPathAnswersAtOnceAfterAPublication) {
  FakeClock clock;  // never advanced: any wait would hang
  ManualNetworkPathSource source(clock);
  source.set(false, "offline", false, false);
  // An offline snapshot is an answer too, and once one exists the timeout no longer matters, be it
  // zero, negative or positive.
  for (const double timeout : {0.0, -1.0, 30.0}) {
    EXPECT_EQ(source.firstPath(std::chrono::duration<double>(timeout)), (NetworkPathSnapshot{false, "offline", 1, false, false}));
  }
}

TEST(ManualNetworkPathSource, FirstPathGivesNothingAfterItsTimeout) {
  FakeClock clock;
  ManualNetworkPathSource source(clock);
  EXPECT_FALSE(source.firstPath(-5s));  // negative counts as zero: no wait at all

  // firstPath() blocks, so it runs on its own thread while this one moves the clock.
  auto waiting = std::async(std::launch::async, [&] { return source.firstPath(2.5s); });
  // Reading the requested wait before advancing makes sure that the waiter is already waiting when
  // time moves.
  EXPECT_EQ(clock.nextWait(), std::chrono::microseconds(2'500'000));
  clock.advance(2'499'999us);
  // The clock is one microsecond short of 2.5 s. The 50 ms of real time let a waiter that woke too
  // early show itself.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  clock.advance(1us);
  EXPECT_FALSE(waiting.get());
}

TEST(ManualNetworkPathSource, OnePublicationWakesEveryWaiter) {
  FakeClock clock;
  ManualNetworkPathSource source(clock);
  std::vector<std::future<std::optional<NetworkPathSnapshot>>> waiters;
  for (int index = 0; index < 3; ++index) {
    waiters.push_back(std::async(std::launch::async, [&] { return source.firstPath(60s); }));
  }
  // This confirms one waiter. The sleep gives the other two time to block as well; a late one
  // would still pass, since firstPath() then returns the stored snapshot.
  ASSERT_TRUE(clock.nextWait());
  std::this_thread::sleep_for(50ms);
  source.set(false, "offline", false, false);
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), (NetworkPathSnapshot{false, "offline", 1, false, false}));
  }
}

TEST(ManualNetworkPathSource, APublicationRacingAWaitersRegistrationNeverStrandsIt) {
  // The clock never moves, so a waiter that missed its publication would wait for ever.
  FakeClock clock;
  for (int round = 0; round < 200; ++round) {
    // Each round needs a fresh source, because one that has already published answers without
    // waiting and there would be no race.
    ManualNetworkPathSource source(clock);
    std::atomic<bool> go{false};
    auto waiter = std::async(std::launch::async, [&] {
      // Spinning, rather than blocking, lets firstPath() and set() start as close together as
      // possible.
      while (!go.load()) {
      }
      return source.firstPath(3600s);
    });
    go.store(true);
    source.set(true, "net-a", false, false);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(waiter.get()->identity, "net-a");
  }
}

TEST(NetworkIdentity, HashesSortedTypesGatewaysAndSubnets) {
  // The expected texts are SHA-256 prefixes computed outside this code base.
  struct Case {
    std::vector<std::string> types, gateways, subnets;
    const char* identity;
  };
  // No types gives "offline" even with a gateway and subnet, and cellular alone gives a fixed name
  // whatever its addresses. Repeated types collapse, so the two wifi rows with no gateway share
  // one hash.
  const Case cases[] = {
      {{}, {"192.168.1.1"}, {"192.168.1.0/24"}, "offline"},
      {{"cellular"}, {"10.0.0.1"}, {"10.0.0.0/8"}, "cellular"},
      {{"cellular", "cellular"}, {}, {}, "cellular"},
      {{"wifi"}, {}, {"192.168.1.0/24"}, "net-3d14f92322697f0e"},             // wifi||192.168.1.0/24
      {{"wifi", "wifi"}, {}, {"192.168.1.0/24"}, "net-3d14f92322697f0e"},
      // Two addresses in one subnet count twice; order of listing is irrelevant.
      {{"wifi"}, {"192.168.1.1"}, {"192.168.1.0/24", "192.168.1.0/24"}, "net-0b8f8013e1bf44df"},
      {{"other"}, {"192.0.2.254"}, {"192.0.2.0/24"}, "net-e76efc819bd1856d"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkIdentity::make(c.types, c.gateways, c.subnets), c.identity);

  EXPECT_NE(NetworkIdentity::make({"wifi", "cellular"}, {}, {}), "cellular");
  // All three lists are shuffled at once, so each has to be sorted before hashing.
  EXPECT_EQ(NetworkIdentity::make({"wired", "wifi"}, {"b", "a"}, {"2", "1"}),
            NetworkIdentity::make({"wifi", "wired"}, {"a", "b"}, {"1", "2"}));
}

TEST(NetworkIdentity, FactsOfAPathRead) {
  // The fixed subnet makes a satisfied wlan0 path hash the same text as the wifi row of the
  // previous test, hence the same expected identity.
  const auto pathOf = [](NetworkPathStatus status, std::vector<std::string> names) {
    NetworkPath path;
    path.status = status;
    for (auto& name : names) path.interfaces.push_back({name, NetworkPath::typeOfInterfaceNamed(name)});
    path.ipv4Subnets = {"192.168.1.0/24"};
    return path;
  };
  struct Case {
    NetworkPathStatus status;
    std::vector<std::string> names;
    std::vector<std::string> types;
    const char* identity;  // nullptr: some "net-" identity
    bool expensive;
  };
  // Types come out in a fixed order, wifi before cellular and wired before other, not in interface
  // order. A satisfied path without interfaces counts as loopback. Cellular is expensive alone but
  // not beside wifi.
  const Case cases[] = {
      {NetworkPathStatus::unsatisfied, {"wlan0"}, {"wifi"}, "offline", false},
      {NetworkPathStatus::satisfied, {"wlan0"}, {"wifi"}, "net-3d14f92322697f0e", false},
      {NetworkPathStatus::satisfied, {"wwan0"}, {"cellular"}, "cellular", true},
      {NetworkPathStatus::satisfied, {"wwan0", "wlan0"}, {"wifi", "cellular"}, nullptr, false},
      {NetworkPathStatus::satisfied, {"docker0", "eth0"}, {"wired", "other"}, nullptr, false},
      {NetworkPathStatus::satisfied, {}, {"loopback"}, nullptr, false},
      {NetworkPathStatus::unsatisfied, {}, {}, "offline", false},
  };
  for (const auto& c : cases) {
    const NetworkPath path = pathOf(c.status, c.names);
    EXPECT_EQ(NetworkIdentity::interfaceTypes(path), c.types);
    const auto facts = SystemNetworkPathSource::factsOf(path);
    EXPECT_EQ(facts.isSatisfied, c.status == NetworkPathStatus::satisfied);
    if (c.identity != nullptr) {
      EXPECT_EQ(facts.identity, c.identity);
    } else {
      // The prefix has 4 characters and the hash 16, which makes 20.
      EXPECT_TRUE(facts.identity.starts_with("net-") && facts.identity.size() == 20) << facts.identity;
    }
    EXPECT_EQ(facts.isExpensive, c.expensive);
    EXPECT_FALSE(facts.isConstrained);
  }
}

// Hands snapshots from the source's callback to the waiting test. It keeps just the latest one, so
// waitFor() asks whether the network is in a state now or gets there within 10 s, not whether it
// once was.
class IdentityLog {
 public:
  void add(const NetworkPathSnapshot& snapshot) {
    std::lock_guard guard(lock_);
    latest_ = snapshot;
    changed_.notify_all();
  }
  bool waitFor(const std::string& identity) {
    std::unique_lock guard(lock_);
    // The predicate is tested before sleeping, so a snapshot that came before this call still
    // counts, and a spurious wakeup does not.
    return changed_.wait_for(guard, 10s, [&] { return latest_ && latest_->identity == identity; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<NetworkPathSnapshot> latest_;
};

TEST(SystemNetworkPathSource, PublishesANewIdentityAsInterfacesAddressesAndRoutesChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  std::string skipReason;
  // unshare() moves just the calling thread to a new network namespace. A short-lived thread keeps
  // the rest of the test process in the original one.
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipReason = std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
      return;
    }
    // Declared before the source so that it is destroyed after it, since the observer holds a
    // reference to it.
    IdentityLog log;
    SystemNetworkPathSource source;
    source.addObserver([&](const NetworkPathSnapshot& snapshot) { log.add(snapshot); });
    ASSERT_TRUE(source.firstPath(10s));
    EXPECT_EQ(source.current()->identity, "offline");

    // A dummy interface is tried first; the fallback is a veth pair whose far end is kv1.
    if (runIp({"link", "add", "kv0", "type", "dummy"}) != 0 &&
        runIp({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) != 0) {
      skipReason = "the ip tool cannot make a dummy or veth interface here";
      return;
    }
    // The result is ignored because kv1 exists only with veth. There kv0 gets no carrier until its
    // peer is up.
    runIp({"link", "set", "kv1", "up"});
    ASSERT_EQ(runIp({"link", "set", "kv0", "up"}), 0);
    ASSERT_EQ(runIp({"address", "add", "192.0.2.1/24", "dev", "kv0"}), 0);  // documentation range; no traffic
    EXPECT_TRUE(log.waitFor("net-f9ee800cb137be97"));                         // other||192.0.2.0/24
    ASSERT_EQ(runIp({"route", "add", "default", "via", "192.0.2.254"}), 0);
    EXPECT_TRUE(log.waitFor("net-e76efc819bd1856d"));  // other|192.0.2.254|192.0.2.0/24
    ASSERT_EQ(runIp({"route", "delete", "default"}), 0);
    // Without the gateway the first hash returns, so identity follows the present facts and not
    // history. The log's latest entry was the gateway identity, so the earlier match cannot
    // satisfy this wait.
    EXPECT_TRUE(log.waitFor("net-f9ee800cb137be97"));
    const auto generationBefore = source.current()->generation;
    ASSERT_EQ(runIp({"link", "delete", "kv0"}), 0);
    EXPECT_TRUE(log.waitFor("offline"));
    EXPECT_GT(source.current()->generation, generationBefore);
    EXPECT_FALSE(source.current()->isSatisfied);
  });
  isolated.join();
  // Skipping waits until after join(), when the string written by the thread can be read without a
  // race.
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
}

}  // namespace network_path_source_test
}  // namespace kestrova
