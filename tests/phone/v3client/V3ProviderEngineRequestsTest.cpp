/*
 * Checks how the engine's two request wrappers, network and contentWindow, treat the operations
 * handed to them: which failures leave a lasting flag, when the next request may start, and what
 * low memory, shutdown or a held store lock does to a call. The operations are lambdas that return
 * a number or throw, so the outcome of a request is known in advance. Time comes from a fake clock
 * and the memory reading from a field of the fixture. Where two requests must overlap, latches
 * make sure the first is running before the second is tried.
 */
#include "phone/v3client/V3ProviderEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/ProviderStoreError.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3TransportError.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_provider_engine_requests_test {

using namespace std::chrono_literals;
using v3clienttest::failureOf;

// An engine over the loopback transport; the request wrappers are driven with operations of the
// test's own, so the test decides when each request ends.
struct EngineRequests : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  std::shared_ptr<V3LoopbackTransport> loopback = std::make_shared<V3LoopbackTransport>(index);
  FakeClock clock;
  // Left empty, it lets requests through; a test sets a number to bring on memory pressure.
  std::optional<std::int64_t> availableMemory;

  std::unique_ptr<V3ProviderEngine> make(std::shared_ptr<ProviderLocalIndex> store) {
    V3ProviderEngine::Setup setup;
    setup.store = std::move(store);
    setup.client = V3Client(loopback, "ios-test");
    // The governor reads the field through the captured fixture, so a test can change
    // availableMemory after the engine is built.
    setup.governor = V3MemoryGovernor([this] { return availableMemory; }, 1000, 0.05, 0.0, clock);
    setup.clock = &clock;
    return std::make_unique<V3ProviderEngine>(std::move(setup));
  }
  // Declared last because make uses loopback and clock. Members are destroyed in reverse order, so
  // the engine also goes before the clock it points to.
  std::unique_ptr<V3ProviderEngine> engine = make(std::make_shared<InMemoryProviderLocalIndex>());

  // A read that blocks until `release` counts down, with `started` counted down once it runs.
  auto blockedRead(std::latch& started, std::latch& release) {
    // The latches are captured by reference and must outlive the future. A future from std::async
    // waits for its thread when destroyed, so release has to be counted down before that.
    return std::async(std::launch::async, [&] {
      return engine->network([&](std::stop_token) {
        started.count_down();
        release.wait();
        return 1;
      });
    });
  }
};

TEST_F(EngineRequests, AFreshEngineIsWritableRunningAndHoldsTheDefaultLimits) {
  EXPECT_FALSE(engine->isReadOnly());
  EXPECT_FALSE(engine->needsRepair());
  EXPECT_FALSE(engine->hasShutDown());
  EXPECT_EQ(engine->limits(), V3Limits());
  EXPECT_EQ(engine->limits().itemsMax, 200);
  const V3ProviderEngine::Configuration defaults;
  EXPECT_EQ(defaults.networkTimeout, 15.0);
  EXPECT_EQ(defaults.mutationTimeout, 60.0);
  EXPECT_EQ(defaults.listPageLimit, 1000);
}

TEST_F(EngineRequests, FailuresThatNameThePairingOrAnOldAgentAreRememberedOthersAreNot) {
  using Case = V3TransportError::Case;
  // Throws the given error inside the chosen wrapper and checks that the caller receives that same
  // error, so remembering a failure never replaces it.
  const auto failWith = [&](V3TransportError error, bool write) {
    const auto operation = [&](std::stop_token) -> int { throw error; };
    EXPECT_EQ(failureOf<V3TransportError>([&] { write ? engine->contentWindow(operation) : engine->network(operation); }),
              error);
  };
  // Flags stay set once raised, so the two errors that must leave no trace go first. Each is sent
  // through a different wrapper, as are the two that raise a flag.
  failWith(V3TransportError(Case::unauthorized), false);
  failWith(V3TransportError::httpStatus(500), true);
  EXPECT_FALSE(engine->isReadOnly());
  EXPECT_FALSE(engine->needsRepair());
  failWith(V3TransportError(Case::originTooOld), false);
  EXPECT_TRUE(engine->isReadOnly());
  EXPECT_FALSE(engine->needsRepair());
  failWith(V3TransportError(Case::needsRepair), true);
  EXPECT_TRUE(engine->needsRepair());
}

TEST_F(EngineRequests, TheGateIsFreeAgainAfterAFailureAndAfterATimeOut) {
  // If the gate stayed taken after the throw, the next call would never get to run.
  EXPECT_THROW(engine->network([](std::stop_token) -> int { throw V3Error(V3ErrorCode::internalError); }), V3Error);
  EXPECT_EQ(engine->network([](std::stop_token) { return 2; }), 2);

  // The operation ends only when its stop token is set, so the timeout has to request the stop as
  // well as report the failure.
  auto stalled = std::async(std::launch::async, [&] {
    return engine->network([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      return 3;
    });
  });
  // This is the default networkTimeout of 15.0 seconds. Advancing by the same amount makes the
  // wait due without real time passing.
  ASSERT_EQ(clock.nextWait(), std::chrono::microseconds(15s));
  clock.advance(15s);
  // The operation returns 3 once stopped, but the caller still gets timedOut, so a late result is
  // dropped.
  EXPECT_EQ(failureOf<V3TransportError>([&] { stalled.get(); }), V3TransportError(V3TransportError::Case::timedOut));
  EXPECT_EQ(engine->network([](std::stop_token) { return 4; }), 4);
  EXPECT_FALSE(engine->isReadOnly());
}

TEST_F(EngineRequests, ReadsNeverOverlapButAWriteIsNotHeldBehindARead) {
  std::latch firstStarted(1), releaseFirst(1);
  auto first = blockedRead(firstStarted, releaseFirst);
  // Without this wait the second read could take the gate first, and the test would show nothing
  // about waiting behind the first.
  firstStarted.wait();

  std::atomic<bool> secondRan = false;
  auto second = std::async(std::launch::async, [&] {
    return engine->network([&](std::stop_token) {
      secondRan = true;
      return 2;
    });
  });
  // Runs to its end while the first read is still blocked. With a gate shared between reads and
  // writes it would hang here.
  EXPECT_EQ(engine->contentWindow([](std::stop_token) { return std::optional<int>(9); }), 9);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(secondRan);

  releaseFirst.count_down();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
}

TEST_F(EngineRequests, AMemoryFailureTakesNoGateAndChangesNoFlag) {
  std::latch started(1), release(1);
  auto holder = blockedRead(started, release);
  started.wait();
  // Set only once the holder is running, because the same check would otherwise refuse the holder
  // too.
  availableMemory = 10;  // below the governor's 1000, with no time to wait
  bool ran = false;
  // The read gate is held at this point, so an engine that took the gate before checking memory
  // would block here instead of throwing.
  EXPECT_EQ(failureOf<V3EngineError>([&] { engine->network([&](std::stop_token) { return ran = true; }); }),
            V3EngineError(V3EngineError::Case::memoryPressure));
  EXPECT_THROW(engine->contentWindow([&](std::stop_token) { return ran = true; }), V3EngineError);
  EXPECT_THROW(engine->waitForContentHeadroom(), V3EngineError);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(engine->isReadOnly());
  EXPECT_FALSE(engine->needsRepair());
  release.count_down();
  EXPECT_EQ(holder.get(), 1);
}

TEST_F(EngineRequests, ShuttingDownClosesAnSQLiteStoreAndLeavesTheInMemoryOneAlone) {
  // The second call checks that shutting down twice is harmless.
  engine->shutDown();
  engine->shutDown();
  EXPECT_TRUE(engine->hasShutDown());
  EXPECT_NO_THROW(engine->withStore([](ProviderLocalIndex& store) { return store.beginListing(ItemID("item-a")); }));

  auto sqlite = make(SQLiteProviderLocalIndex::inMemory(0));
  // Shows that the store works before the shutdown, so the later throw can only come from closing
  // it.
  EXPECT_NO_THROW(sqlite->withStore([](ProviderLocalIndex& store) { return store.beginListing(ItemID("item-a")); }));
  sqlite->shutDown();
  sqlite->shutDown();
  EXPECT_TRUE(sqlite->hasShutDown());
  EXPECT_THROW(sqlite->withStore([](ProviderLocalIndex& store) { return store.beginListing(ItemID("item-b")); }),
               ProviderStoreError);
}

#ifndef NDEBUG
// EXPECT_DEATH runs its statement in a child process, so the engine in this process neither keeps
// the lock nor ends.
TEST_F(EngineRequests, ARequestStartedWhileHoldingTheStoreLockStopsTheProcess) {
  EXPECT_DEATH(engine->withStore([&](ProviderLocalIndex&) { engine->network([](std::stop_token) { return 1; }); }),
               "holding the store lock");
  EXPECT_DEATH(engine->withStore([&](ProviderLocalIndex&) {
    engine->contentWindow([](std::stop_token) { return 1; });
  }),
               "holding the store lock");
  // The engine's client checks too, so a request sent around the wrappers is caught as well.
  EXPECT_DEATH(engine->withStore([&](ProviderLocalIndex&) { engine->client().hello(); }), "holding the store lock");
}
#endif

}  // namespace v3_provider_engine_requests_test
}  // namespace kestrova
