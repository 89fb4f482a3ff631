/*
 * Checks that a call arriving while another runs shares that run's outcome, here an exception, and
 * that nothing of the failure lingers for later calls. Two promises hold the first run open until
 * the second caller has joined.
 */
#include "phone/connectivity/OriginSingleFlight.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "support/Eventually.h"

namespace kestrova {
namespace origin_single_flight_test {

TEST(OriginSingleFlight, AFailedRunReachesEveryWaitingCallerAndTheNextCallStartsAfresh) {
  OriginSingleFlight<std::string> flight;
  std::promise<void> started;
  std::promise<void> release;
  auto first = std::async(std::launch::async, [&] {
    return flight.run([] { return std::nullopt; },
                      [&]() -> std::string {
                        started.set_value();
                        release.get_future().wait();
                        throw std::runtime_error("lost");
                      });
  });
  started.get_future().wait();
  auto joined = std::async(std::launch::async, [&] {
    return flight.run([] { return std::optional<std::string>("not asked"); }, [] { return std::string("not run"); });
  });
  // Releasing earlier would let the second call arrive after the failure and return its own value
  // instead of throwing. The count is 1 with two calls inside, since the one doing the work is not
  // a waiter.
  ASSERT_TRUE(testing::eventually([&] { return flight.waitingCallers() == 1; }));
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(joined.get(), std::runtime_error);
  EXPECT_EQ(flight.waitingCallers(), 0u);

  // A value from the first callable is returned in place of running the second; nullopt lets the
  // work go ahead.
  EXPECT_EQ(flight.run([] { return std::optional<std::string>("held back"); }, [] { return std::string("ran"); }), "held back");
  EXPECT_EQ(flight.run([] { return std::nullopt; }, [] { return std::string("ran"); }), "ran");
}

}  // namespace origin_single_flight_test
}  // namespace kestrova
