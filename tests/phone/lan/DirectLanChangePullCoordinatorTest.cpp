/*
 * Checks how pulls of changes into a snapshot folder are shared, held back, locked, timed out and
 * reported. The tests give pull a folder, a minimum interval, a time-out, the current time and an
 * operation, then compare the outcome and often how many times the operation ran.
 * CountingOperation answers at once, while HeldOperation blocks so that a test can act during a
 * pull. Pulls and exclusive snapshot access compete for one lock file in the folder, which some
 * tests take themselves to play the rival. Where a test acts on another thread's wait, it first
 * waits for a sign that the thread has got there.
 */
#include "phone/lan/DirectLanChangePullCoordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanSnapshotDirectoryLock.h"
#include "phone/lan/ForkedLockHolder.h"
#include "phone/lan/ProviderSnapshotWriteLock.h"
#include "platform/net/URLError.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_change_pull_coordinator_test {

using Coordinator = DirectLanChangePullCoordinator;
using Outcome = DirectLanChangePullOutcome;
using Pulled = Coordinator::Pulled;
using namespace std::chrono_literals;

// Taken from the coordinator, so the locks the tests take are the ones its pulls and exclusive
// access compete for.
constexpr const char* pullLock = Coordinator::lockFileName;

// An operation that counts its runs and answers what it was given.
struct CountingOperation {
  // Gives nullopt for "not configured" and may throw to play a failing download.
  std::function<std::optional<Pulled>()> answer;
  // Shared by the struct and the operations made from it, so a test can read the count after
  // handing the operation away.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  // Captures copies and not this, so the operation outlives a temporary such as
  // CountingOperation{answer}().
  Coordinator::Operation operator()() const {
    return [answer = answer, runs = runs](const std::filesystem::path&, std::stop_token) {
      ++*runs;
      return answer();
    };
  }
};

// An operation that blocks until released, so that a test can act while a pull is in flight.
struct HeldOperation {
  std::promise<void> started;
  std::promise<void> release;
  // Initialised from release, so it must stay declared after it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs = 0;

  // Captures this, so the struct has to outlive the pull that runs the operation.
  Coordinator::Operation operation(Pulled answer) {
    return [this, answer](const std::filesystem::path&, std::stop_token) -> std::optional<Pulled> {
      // Signals on the first run alone, because setting a promise a second time throws.
      if (++runs == 1) started.set_value();
      released.wait();
      return answer;
    };
  }
};

TEST(DirectLanChangePullOutcome, DescribesEachCaseOnOneLine) {
  struct Case {
    Outcome outcome;
    const char* text;
    bool hasChanges;
  };
  const Case cases[] = {
      {Outcome::pulled(true, false), "pulled changes=true reset=false", true},
      {Outcome::pulled(true, true), "pulled changes=true reset=true", true},
      {Outcome::pulled(false, false), "pulled changes=false reset=false", false},
      {Outcome::failed("The request timed out."), "failed: The request timed out.", false},
      {Outcome::notConfigured(), "not-configured", false},
      {Outcome::skippedRecentPull(), "skipped-recent", false},
      {Outcome::skippedBusy(), "skipped-busy", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.diagnosticDescription(), c.text);
    EXPECT_EQ(c.outcome.hasChanges(), c.hasChanges) << c.text;
  }
  // Equality covers the error text and the reset flag, not just the kind of outcome.
  EXPECT_NE(Outcome::failed("a"), Outcome::failed("b"));
  EXPECT_NE(Outcome::pulled(true, false), Outcome::pulled(true, true));
}

TEST(DirectLanChangePullCoordinator, TurnsWhatTheOperationGivesIntoTheOutcome) {
  testing::TemporaryFolder folder;
  // Built by the same factory as the error thrown below, so the expected text follows its wording.
  const std::string lockText = ProviderSnapshotWriteLockError::timedOut(folder.path().string()).what();
  struct Case {
    const char* name;
    std::function<std::optional<Pulled>()> answer;
    std::string expected;
  };
  const Case cases[] = {
      {"changes", [] { return Pulled{true, false}; }, "pulled changes=true reset=false"},
      {"reset", [] { return Pulled{true, true}; }, "pulled changes=true reset=true"},
      {"nothing new", [] { return Pulled{false, false}; }, "pulled changes=false reset=false"},
      {"not configured", [] { return std::nullopt; }, "not-configured"},
      {"write lock", [&]() -> std::optional<Pulled> { throw ProviderSnapshotWriteLockError::timedOut(folder.path().string()); },
       "failed: " + lockText},
      {"not std", []() -> std::optional<Pulled> { throw 7; }, "failed: unknown error"},
  };
  for (const auto& c : cases) {
    // A fresh coordinator for each case, so no case sees the completion time of the one before.
    Coordinator coordinator;
    const auto outcome = coordinator.pull(folder.path(), 0, 20, SystemClock::shared().now(), CountingOperation{c.answer}());
    EXPECT_EQ(outcome.diagnosticDescription(), c.expected) << c.name;
  }
}

// Callers for the same folder wait for the running pull and get its answer, while their own
// operation stays unused.
TEST(DirectLanChangePullCoordinator, ConcurrentCallersShareOnePullOfTheirFolder) {
  testing::TemporaryFolder folder;
  Coordinator coordinator;
  HeldOperation held;
  auto first = std::async(std::launch::async, [&] {
    return coordinator.pull(folder / "a", 300, 20, SystemClock::shared().now(), held.operation({true, false}));
  });
  // Returns once the operation is running, so the second call is certain to find a pull in flight.
  held.started.get_future().wait();

  CountingOperation never{[] { return Pulled{false, false}; }};
  auto joined = std::async(std::launch::async, [&] {
    // The path is spelled "a/." and the interval and time-out differ from the first call's, yet
    // the call has to join the pull of "a".
    return coordinator.pull(folder / "a" / ".", 0, 0, SystemClock::shared().now(), never());
  });
  // Counts the joined caller but not the one pulling. Releasing before it waits would let it
  // arrive after the first pull and, with interval 0, run its own operation.
  ASSERT_TRUE(testing::eventually([&] { return coordinator.waitingCallers(folder / "a") == 1; }));

  // Another folder is not held up by, nor joined to, the running pull.
  CountingOperation other{[] { return Pulled{false, true}; }};
  // Returns while "a" is still blocked, which shows that the folders don't wait for each other.
  EXPECT_EQ(coordinator.pull(folder / "b", 0, 20, SystemClock::shared().now(), other()), Outcome::pulled(false, true));

  held.release.set_value();
  EXPECT_EQ(first.get(), Outcome::pulled(true, false));
  EXPECT_EQ(joined.get(), Outcome::pulled(true, false));
  EXPECT_EQ(held.runs, 1);
  EXPECT_EQ(*never.runs, 0);
  EXPECT_EQ(*other.runs, 1);
}

// A pull that ran starts the interval whether it succeeded, failed or found nothing configured;
// one skipped as busy does not.
TEST(DirectLanChangePullCoordinator, HoldsBackAPullWithinTheIntervalOfTheLastCompletion) {
  testing::TemporaryFolder folder;
  struct Case {
    const char* name;
    Coordinator::Operation firstPull;
    bool holdLock;  // the first pull finds the pull lock taken
    double minimumInterval;
    // Added to the clock time of the first pull to give the time passed to the second.
    std::chrono::seconds nextCallAfter;
    bool heldBack;
  };
  const auto pulls = CountingOperation{[] { return Pulled{true, false}; }}();
  const auto fails = CountingOperation{[]() -> std::optional<Pulled> { throw std::runtime_error("no route"); }}();
  const auto unconfigured = CountingOperation{[] { return std::nullopt; }}();
  // A call is held back while the elapsed time is below the interval: 59 < 60 and -1 < 0 are, 60
  // against 60 and 0 against 0 are not.
  const Case cases[] = {
      {"pulled, within", pulls, false, 60, 59s, true},
      {"pulled, at the interval", pulls, false, 60, 60s, false},
      {"failed, within", fails, false, 60, 1s, true},
      {"not configured, within", unconfigured, false, 60, 1s, true},
      {"busy is no completion", pulls, true, 60, 0s, false},
      {"interval 0", pulls, false, 0, 0s, false},
      {"interval 0, clock set back", pulls, false, 0, -1s, true},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Coordinator coordinator(clock);
    {
      // Lives in the inner block so that the lock is free again before the second pull, which
      // would otherwise be skipped as busy without running.
      std::optional<DirectLanSnapshotDirectoryLock> taken;
      if (c.holdLock) taken = DirectLanSnapshotDirectoryLock::acquire(folder.path(), pullLock);
      // The fake clock stands still here, so the pull completes at the same clock.now() that the
      // next call counts from.
      coordinator.pull(folder.path(), c.minimumInterval, 20, clock.now(), c.firstPull);
    }
    CountingOperation next{[] { return Pulled{false, false}; }};
    const auto outcome = coordinator.pull(folder.path(), c.minimumInterval, 20, clock.now() + c.nextCallAfter, next());
    EXPECT_EQ(outcome == Outcome::skippedRecentPull(), c.heldBack) << c.name;
    EXPECT_EQ(*next.runs, c.heldBack ? 0 : 1) << c.name;
  }
}

TEST(DirectLanChangePullCoordinator, APullLockHeldByAnotherProcessSkipsAtOnceAndExclusiveAccessGivesUpAfterItsTimeOut) {
  testing::TemporaryFolder folder;
  // The lock is held from a second process, the case where the coordinator's own record of running
  // pulls can't help.
  lan_test::ForkedLockHolder holder(folder.path(), pullLock);
  ASSERT_TRUE(holder.held());

  // In this mode a wait moves the clock on by itself, so the retries below take no real time.
  FakeClock clock(FakeClock::Waits::advanceTheClock);
  Coordinator coordinator(clock);
  CountingOperation operation{[] { return Pulled{true, false}; }};
  const auto start = clock.monotonicNow();
  // A pull tries the lock once and gives up, leaving the operation unrun and the clock where it
  // was.
  EXPECT_EQ(coordinator.pull(folder.path(), 0, 20, clock.now(), operation()), Outcome::skippedBusy());
  EXPECT_EQ(*operation.runs, 0);
  EXPECT_EQ(clock.monotonicNow(), start) << "no wait";

  bool ran = false;
  try {
    Coordinator::withExclusiveSnapshotAccess(folder.path(), 1, [&] { ran = true; }, {}, clock);
    ADD_FAILURE() << "exclusive access while another process pulls";
  } catch (const DirectLanChangePullError& error) {
    EXPECT_EQ(error, DirectLanChangePullError::snapshotBusy());
    EXPECT_STREQ(error.what(), "Another Kestrova sync is still updating the Files snapshot");
  }
  EXPECT_FALSE(ran);
  // Tries fall at 0, 200, 400, 600, 800 and 1000 ms, so five waits add up to the time-out of 1 s.
  EXPECT_EQ(clock.monotonicNow() - start, 1s) << "six tries, 200 ms apart";

  holder.end();
  // A time-out of 0 still makes one try, and the body's return value is passed through.
  EXPECT_EQ(Coordinator::withExclusiveSnapshotAccess(folder.path(), 0, [] { return 5; }, {}, clock), 5);
  // A running pull waits for its time-out on the coordinator's clock; the self-advancing fake
  // could use up the 20 s at once.
  Coordinator onTheSystemClock;
  EXPECT_EQ(onTheSystemClock.pull(folder.path(), 0, 20, clock.now(), operation()), Outcome::pulled(true, false));
}

TEST(DirectLanChangePullCoordinator, ATimedOutPullFailsAndKeepsTheLockUntilTheOperationHasStopped) {
  testing::TemporaryFolder folder;
  FakeClock clock;
  Coordinator coordinator(clock);
  // Atomic because the operation may set it on another thread than the one that reads it.
  std::atomic<bool> lockHeldWhenStopped = false;
  const Coordinator::Operation slow = [&](const std::filesystem::path& directory, std::stop_token stop) -> std::optional<Pulled> {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    // Widens the gap between the stop request and the return, so a lock released too early would
    // be noticed.
    std::this_thread::sleep_for(20ms);  // stopping takes a while
    // A second acquire comes back empty while the pull holds the lock, even within one process.
    lockHeldWhenStopped = !DirectLanSnapshotDirectoryLock::acquire(directory, pullLock);
    // This answer comes too late: the outcome is still the time-out failure.
    return Pulled{true, false};
  };
  // Runs on its own thread because pull blocks until this test moves the clock.
  auto outcome = std::async(std::launch::async, [&] { return coordinator.pull(folder.path(), 0, 0, clock.now(), slow); });
  // Also makes sure that the wait has begun before the clock is advanced past it.
  EXPECT_EQ(clock.nextWait(), std::chrono::microseconds(100ms)) << "a time-out of 0 gives the pull 0.1 s";
  clock.advance(100ms);

  const std::string timedOut = URLError(URLErrorCode::timedOut, "The request timed out.").what();
  EXPECT_EQ(outcome.get(), Outcome::failed(timedOut));
  EXPECT_TRUE(lockHeldWhenStopped);
  EXPECT_TRUE(DirectLanSnapshotDirectoryLock::acquire(folder.path(), pullLock)) << "free once the pull returned";
}

TEST(DirectLanChangePullCoordinator, ExclusiveAccessIsNeverReentrantAndPassesTheBodysErrorOn) {
  testing::TemporaryFolder folder;
  FakeClock clock(FakeClock::Waits::advanceTheClock);
  Coordinator coordinator(clock);
  Coordinator::withExclusiveSnapshotAccess(folder.path(), 0, [&] {
    // Asking again inside the body fails like a rival's attempt would, after 0.5 s of fake time,
    // instead of nesting.
    EXPECT_THROW(Coordinator::withExclusiveSnapshotAccess(folder.path(), 0.5, [] {}, {}, clock), DirectLanChangePullError);
    CountingOperation operation{[] { return Pulled{true, false}; }};
    EXPECT_EQ(coordinator.pull(folder.path(), 0, 20, clock.now(), operation()), Outcome::skippedBusy());
    EXPECT_EQ(*operation.runs, 0);
    EXPECT_EQ(ProviderSnapshotWriteLock::perform(folder.path(), 0, [] { return 1; }), 1) << "the write lock is apart";
  }, {}, clock);

  try {
    Coordinator::withExclusiveSnapshotAccess(folder.path(), 0, [] { throw std::runtime_error("reader failed"); }, {}, clock);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "reader failed");
  }
  // The lock must be free again although the body left by throwing.
  EXPECT_TRUE(DirectLanSnapshotDirectoryLock::acquire(folder.path(), pullLock));
}

// The lock stays taken and the clock never moves, so the stop request is what ends the 60 s wait.
TEST(DirectLanChangePullCoordinator, AStopWhileWaitingForExclusiveAccessCancelsTheWait) {
  testing::TemporaryFolder folder;
  auto taken = DirectLanSnapshotDirectoryLock::acquire(folder.path(), pullLock);
  ASSERT_TRUE(taken);
  FakeClock clock;
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    Coordinator::withExclusiveSnapshotAccess(folder.path(), 60, [] {}, stop.get_token(), clock);
  });
  // Stops only after the waiter has begun to wait, so the test covers an interrupted wait and not
  // a stop seen on entry.
  ASSERT_TRUE(clock.nextWait());
  stop.request_stop();
  try {
    waiting.get();
    ADD_FAILURE() << "no error";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::cancelled);
  }
}

TEST(DirectLanChangePullCoordinator, TheAppGroupPullRunsTheDownloadOverTheRoutesOfAConfiguredOrigin) {
  testing::TemporaryFolder folder;
  // Settings live in the temporary folder, so the test starts without a configured origin.
  const UserDefaultsFolders folders{folder / "config", folder / "data"};
  ManualNetworkPathSource pathSource;
  pathSource.set(true, "wifi-1", false, false);
  auto background = std::make_shared<DirectRouteBackgroundQueue>();
  std::vector<std::string> downloadedOver;
  Coordinator::AppGroupOptions options;
  options.folders = folders;
  options.makeExecutor = [&](DirectLanAppGroupConfigReader reader) {
    DirectLanAppGroupRouteExecutor::Options routes;
    // The check given to the manager answers true for whatever it is asked, so no network is
    // needed.
    routes.manager = std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), pathSource,
                                                          [](const std::string&, double, std::stop_token) { return true; });
    routes.background = background;
    routes.endpointListRefresher = std::make_shared<DirectEndpointListRefresher>();
    routes.credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
    return DirectLanAppGroupRouteExecutor(std::move(reader), routes);
  };
  const auto operation = Coordinator::appGroupOperation(
      [&](const DirectLanEndpointConfig& route, const std::filesystem::path& directory, std::stop_token) {
        // Keeps just the last part of the path, as the temporary folder's name differs from run to
        // run.
        downloadedOver.push_back(route.baseURL + " into " + directory.filename().string());
        return Pulled{true, false};
      },
      options);

  Coordinator coordinator;
  EXPECT_EQ(coordinator.pull(folder / "snapshot", 0, 20, SystemClock::shared().now(), operation), Outcome::notConfigured());
  EXPECT_TRUE(downloadedOver.empty()) << "nothing is asked of an origin that is not configured";

  // Written after the operation was made and used once: the next pull has to read the
  // configuration afresh.
  const auto defaults = OriginScope::legacy().defaults(folders);
  defaults->setString(DirectLanAppGroupConfigKeys::endpointURL, "http://192.168.1.10:8080");
  defaults->setString(DirectLanAppGroupConfigKeys::bearerToken, "token");
  EXPECT_EQ(coordinator.pull(folder / "snapshot", 0, 20, SystemClock::shared().now(), operation), Outcome::pulled(true, false));
  // One entry shows that the download ran once, over the configured address.
  EXPECT_EQ(downloadedOver, std::vector<std::string>{"http://192.168.1.10:8080 into snapshot"});
  background->drain();
}

}  // namespace direct_lan_change_pull_coordinator_test

// GoogleTest finds this by argument-dependent lookup, so it stays in the outcome's namespace,
// outside the test namespace.
void PrintTo(const DirectLanChangePullOutcome& outcome, std::ostream* out) { *out << outcome.diagnosticDescription(); }

}  // namespace kestrova
