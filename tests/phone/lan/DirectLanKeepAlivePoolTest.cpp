/*
 * Drives the keep-alive pool with connections that hold no socket and a clock moved by hand, so
 * ten seconds of idling pass at once. A connection writes its closings to a log that the test
 * keeps, because the connection itself belongs to the pool after a put. The tests then read the
 * log and the idle count after a replacement, a take, a removal by token, a step in time or a
 * change of network path.
 */
#include "phone/lan/DirectLanKeepAlivePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/connectivity/OriginRouteCache.h"
#include "phone/connectivity/OriginRouteManager.h"
#include "support/Eventually.h"

namespace kestrova {
namespace direct_lan_keep_alive_pool_test {

using namespace std::chrono_literals;

// Shared between the test and the pool, so the test sees the closing of a connection the pool owns.
struct ConnectionLog {
  bool viable = true;
  // Atomic because the pool may close a connection from a thread of its own while the test is
  // polling this count.
  std::atomic<int> cancels = 0;
};

// Destruction adds nothing to the log, so a count of 1 stands for one explicit cancel().
class ScriptedConnection final : public DirectLanKeepAliveConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<ConnectionLog> log) : log_(std::move(log)) {}
  bool isViable() override { return log_->viable; }
  void cancel() override { ++log_->cancels; }

 private:
  std::shared_ptr<ConnectionLog> log_;
};

// The clock comes before the pool because make() needs it, and members are destroyed in reverse,
// so the fixture lets go of the pool first.
struct PoolFixture {
  FakeClock clock;
  std::shared_ptr<DirectLanKeepAlivePool> pool = DirectLanKeepAlivePool::make(clock);
  const std::string key = "mac.local:8443:abcd";

  // The token that the pool's put() returns is dropped here; a test that needs it calls the pool
  // directly.
  std::shared_ptr<ConnectionLog> put(const std::string& k) {
    auto log = std::make_shared<ConnectionLog>();
    pool->put(std::make_unique<ScriptedConnection>(log), k);
    return log;
  }
};

TEST(DirectLanKeepAlivePool, KeepsTheNewestConnectionOfAKeyAndHandsItOutOnce) {
  PoolFixture fixture;
  const auto first = fixture.put(fixture.key);
  const auto second = fixture.put(fixture.key);
  const auto other = fixture.put("other:443:");
  EXPECT_EQ(first->cancels, 1);
  EXPECT_EQ(fixture.pool->idleCount(), 2u);

  auto taken = fixture.pool->take(fixture.key);
  ASSERT_TRUE(taken);
  taken->cancel();
  EXPECT_EQ(second->cancels, 1);  // it was the second connection that came back
  EXPECT_FALSE(fixture.pool->take(fixture.key));
  EXPECT_EQ(other->cancels, 0);
}

// The connection dies while idle, and the pool finds out only when take() asks: the caller gets
// nothing and the pool closes it.
TEST(DirectLanKeepAlivePool, DropsAConnectionThatIsNoLongerViable) {
  PoolFixture fixture;
  const auto log = fixture.put(fixture.key);
  log->viable = false;
  EXPECT_FALSE(fixture.pool->take(fixture.key));
  EXPECT_EQ(log->cancels, 1);
  EXPECT_EQ(fixture.pool->idleCount(), 0u);
}

TEST(DirectLanKeepAlivePool, ClosesIdleConnectionsAfterTenSeconds) {
  PoolFixture fixture;
  const auto log = fixture.put(fixture.key);
  fixture.clock.advance(9s);
  EXPECT_EQ(fixture.pool->idleCount(), 1u);
  // The limit is inclusive: at 9 s the connection is still there, at exactly 10 s it is gone.
  fixture.clock.advance(1s);
  EXPECT_EQ(fixture.pool->idleCount(), 0u);
  EXPECT_EQ(log->cancels, 1);
}

TEST(DirectLanKeepAlivePool, ClosesAnIdleConnectionOnTimeWithoutAnotherCall) {
  PoolFixture fixture;
  const auto log = fixture.put(fixture.key);
  ASSERT_EQ(fixture.clock.nextWait(), std::chrono::microseconds(10s)) << "the pool sleeps until the expiry";
  fixture.clock.advance(10s);
  // The closing happens on another thread, so the test polls for it; the 60 s are real time and
  // only a ceiling.
  ASSERT_TRUE(testing::eventually([&] { return log->cancels > 0; }, 60s));
  EXPECT_EQ(log->cancels, 1) << "closed by the pool itself, nobody asked it anything";

  // An emptied pool lets its reaper go; the next connection gets one again.
  const auto later = fixture.put(fixture.key);
  ASSERT_EQ(fixture.clock.nextWait(), std::chrono::microseconds(10s));
  fixture.clock.advance(10s);
  ASSERT_TRUE(testing::eventually([&] { return later->cancels > 0; }, 60s));
  EXPECT_EQ(later->cancels, 1);
}

TEST(DirectLanKeepAlivePool, AConnectionPutBackStaysTenSecondsFromItsNewStay) {
  PoolFixture fixture;
  auto log = std::make_shared<ConnectionLog>();
  fixture.pool->put(std::make_unique<ScriptedConnection>(log), fixture.key);
  fixture.clock.advance(3s);
  auto taken = fixture.pool->take(fixture.key);
  ASSERT_TRUE(taken);
  fixture.clock.advance(5s);  // 8 s
  // Starts a new stay at 8 s, which ends at 18 s.
  fixture.pool->put(std::move(taken), fixture.key);
  fixture.clock.advance(9s);  // 17 s: the first stay's limit (10 s) has passed
  EXPECT_EQ(fixture.pool->idleCount(), 1u);
  EXPECT_EQ(log->cancels, 0);
  fixture.clock.advance(1s);  // 18 s
  EXPECT_EQ(fixture.pool->idleCount(), 0u);
  EXPECT_EQ(log->cancels, 1);
}

TEST(DirectLanKeepAlivePool, AStaleTokenRemovesNothing) {
  PoolFixture fixture;
  auto firstLog = std::make_shared<ConnectionLog>();
  const auto firstToken = fixture.pool->put(std::make_unique<ScriptedConnection>(firstLog), fixture.key);
  auto secondLog = std::make_shared<ConnectionLog>();
  const auto secondToken = fixture.pool->put(std::make_unique<ScriptedConnection>(secondLog), fixture.key);
  // The second put made this token stale. If remove() went by the key alone, a late removal meant
  // for the first connection would close its replacement.
  fixture.pool->remove(fixture.key, firstToken);
  EXPECT_EQ(fixture.pool->idleCount(), 1u);
  EXPECT_EQ(secondLog->cancels, 0);
  fixture.pool->remove(fixture.key, secondToken);
  EXPECT_EQ(fixture.pool->idleCount(), 0u);
  EXPECT_EQ(secondLog->cancels, 1);
}

TEST(DirectLanKeepAlivePool, APathChangeEmptiesIt) {
  PoolFixture fixture;
  ManualNetworkPathSource path(fixture.clock);
  path.set(true, "net-home", false, false);
  OriginRouteManager manager(std::make_shared<OriginRouteCache>(), path,
                             [](const std::string&, double, std::stop_token) { return false; },
                             OriginRacePolicy::standard, fixture.clock);
  fixture.pool->followPathChanges(manager);
  const auto a = fixture.put(fixture.key);
  const auto b = fixture.put("other:443:");
  path.set(true, "net-office", false, false);
  // Read straight after set() without polling, so the pool has to react to the change before this
  // call returns its count.
  EXPECT_EQ(fixture.pool->idleCount(), 0u);
  EXPECT_EQ(a->cancels, 1);
  EXPECT_EQ(b->cancels, 1);

  fixture.pool.reset();  // the registration holds the pool weakly
  // No expectation follows: the notice just has to run through although the pool has been
  // released.
  path.set(true, "net-home", false, false);
}

}  // namespace direct_lan_keep_alive_pool_test
}  // namespace kestrova
