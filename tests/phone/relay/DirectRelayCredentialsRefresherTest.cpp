/*
 * Exercises a refresher that keeps one refresh running at a time, gives its outcome to callers
 * that arrive meanwhile, and spaces attempts by an interval. The current time is passed in as an
 * argument, so the interval cases need no sleeping; only the sharing case uses threads, kept in
 * step by a promise and atomics. The last case covers the static lookup that returns one refresher
 * for equal scopes until it is removed.
 */
#include "phone/relay/DirectRelayCredentialsRefresher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/Eventually.h"

namespace kestrova {
namespace direct_relay_credentials_refresher_test {

using Outcome = DirectRelayCredentialsRefreshOutcome;

Date at(std::int64_t seconds) { return dates::fromWholeSeconds(seconds); }

TEST(DirectRelayCredentialsRefresher, CallersDuringARefreshShareItsOneRun) {
  DirectRelayCredentialsRefresher refresher;
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::atomic<int> firstRuns{0};
  std::atomic<int> secondRuns{0};
  std::atomic<bool> started{false};

  auto first = std::async(std::launch::async, [&] {
    return refresher.refresh(300, at(1000), [&] {
      ++firstRuns;
      started = true;
      // Holding the run open until both other callers are waiting is what makes this a test of
      // sharing; a run that ended early would leave them to the interval rule instead.
      released.wait();
      return Outcome::refreshed(4242);
    });
  });
  // The second call may start only once this work is running, or it could become the running one
  // itself and return its failure.
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  // Its interval would let it run, and its clock says much later: neither is consulted.
  auto second = std::async(std::launch::async, [&] {
    return refresher.refresh(0, at(99'999), [&] {
      ++secondRuns;
      return Outcome::failed("must not run");
    });
  });
  // A reader that only waits for the credentials to be whole joins the same run.
  auto reader = std::async(std::launch::async, [&] { return refresher.awaitRunningRefresh(); });
  // The count takes in the second refresh and the plain await, but not the caller doing the work,
  // hence 2.
  EXPECT_TRUE(testing::eventually([&] { return refresher.waitingCallers() == 2; }));
  release.set_value();
  EXPECT_EQ(first.get(), Outcome::refreshed(4242));
  EXPECT_EQ(second.get(), Outcome::refreshed(4242));
  EXPECT_EQ(reader.get(), Outcome::refreshed(4242));
  EXPECT_EQ(firstRuns, 1);
  EXPECT_EQ(secondRuns, 0);
}

TEST(DirectRelayCredentialsRefresher, AwaitingWithNoneRunningStartsNothingAndCountsAsNoAttempt) {
  DirectRelayCredentialsRefresher refresher;
  EXPECT_EQ(refresher.awaitRunningRefresh(), Outcome::skipped());
  int runs = 0;
  EXPECT_EQ(refresher.refresh(300, at(1000), [&] {
    ++runs;
    return Outcome::refreshed(2000);
  }),
            Outcome::refreshed(2000));
  EXPECT_EQ(refresher.awaitRunningRefresh(), Outcome::skipped());  // the ended run is not waited for again
  EXPECT_EQ(runs, 1);
}

TEST(DirectRelayCredentialsRefresher, AttemptsWithinTheIntervalAreSkipped) {
  DirectRelayCredentialsRefresher refresher;
  int runs = 0;
  const auto failing = [&] {
    ++runs;
    return Outcome::failed("offline");
  };
  EXPECT_EQ(refresher.refresh(300, at(1000), failing), Outcome::failed("offline"));
  // 1299 is 299 seconds after the attempt at 1000, one short of the interval; 1300 is exactly 300
  // later and runs.
  EXPECT_EQ(refresher.refresh(300, at(1299), failing), Outcome::skipped());  // a failure holds off too
  EXPECT_EQ(refresher.refresh(300, at(999), failing), Outcome::skipped());   // a clock that went back
  EXPECT_EQ(refresher.refresh(300, at(1300), failing), Outcome::failed("offline"));
  EXPECT_EQ(runs, 2);
  // An interval of 0 allows another attempt in the same second, and an exception from the work
  // comes back as a failed outcome with its text.
  EXPECT_EQ(refresher.refresh(0, at(1300), [] () -> Outcome { throw std::runtime_error("boom"); }),
            Outcome::failed("boom"));
}

TEST(DirectRelayCredentialsRefresher, OneSharedRefresherPerScope) {
  const OriginScope a{"origin-a", "group.one"};
  const auto first = DirectRelayCredentialsRefresher::shared(a);
  // A scope built afresh from equal strings finds the same refresher, so the lookup goes by value.
  EXPECT_EQ(first, DirectRelayCredentialsRefresher::shared(OriginScope{"origin-a", "group.one"}));
  EXPECT_NE(first, DirectRelayCredentialsRefresher::shared(OriginScope{"origin-a", "group.two"}));
  EXPECT_EQ(DirectRelayCredentialsRefresher::shared(OriginScope{"personal-mac", "group.one"}),
            DirectRelayCredentialsRefresher::shared(OriginScope::legacy()));

  DirectRelayCredentialsRefresher::removeShared(a);
  EXPECT_NE(first, DirectRelayCredentialsRefresher::shared(a));
  const auto legacy = DirectRelayCredentialsRefresher::shared(OriginScope::legacy());
  // Removing the legacy scope leaves its refresher in place, unlike the removal of an origin's own
  // scope above.
  DirectRelayCredentialsRefresher::removeShared(OriginScope::legacy());
  EXPECT_EQ(legacy, DirectRelayCredentialsRefresher::shared(OriginScope::legacy()));
}

}  // namespace direct_relay_credentials_refresher_test
}  // namespace kestrova
