#include "platform/files/ServedRequestAdmission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/ServedRequestRunner.h"
#include "support/Eventually.h"

namespace kestrova {
namespace served_request_admission_test {

using namespace std::chrono_literals;

// A call that stands for a disk that does not answer until the test lets it.
struct HeldCall {
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
};

// Requests answered on one thread one inside another stand in for requests of many threads: each
// scope counts for its thread until it ends.
TEST(ServedRequestAdmission, ARootLetsInEveryRequestWhileItAnswersAndNoneOnceItDoesNot) {
  ServedDiskCalls calls;
  // Work of the agent's own, answering no request, is never refused.
  EXPECT_TRUE(ServedRequestAdmission::admit("/A"));

  // However many requests work in a root at once, it lets them in: requests alive are no sign of
  // a disk that hangs.
  std::vector<std::unique_ptr<ServedRequestAdmission>> requests;
  for (int request = 0; request < 40; ++request) {
    requests.push_back(std::make_unique<ServedRequestAdmission>(std::make_shared<ServedRequestAdmission::Request>(), calls));
    EXPECT_TRUE(ServedRequestAdmission::admit("/A"));
  }
  EXPECT_EQ(requests.back()->request()->roots(), std::vector<std::string>{"/A"});
  while (!requests.empty()) requests.pop_back();  // the innermost first, as requests end

  auto held = std::make_shared<HeldCall>();
  EXPECT_FALSE(calls.runWithin("/A", 20ms, [held] { held->released.wait(); }));
  ASSERT_TRUE(testing::eventually([&] { return !calls.answering("/A"); }));
  {
    const ServedRequestAdmission request(std::make_shared<ServedRequestAdmission::Request>(), calls);
    EXPECT_FALSE(ServedRequestAdmission::admit("/A"));
    EXPECT_TRUE(request.request()->refused());
    EXPECT_TRUE(ServedRequestAdmission::admit("/B"));
    const ServedRequestAdmission::Call step("/A");
    EXPECT_TRUE(step.refused());
  }
  held->letGo.set_value();
  EXPECT_TRUE(testing::eventually([&] { return calls.answering("/A", 0ms); }));
}

TEST(ServedRequestAdmission, AStepInsideAStepTakesOnePlaceAndAGivenUpRequestTakesNone) {
  ServedDiskCalls calls;
  const ServedRequestAdmission request(std::make_shared<ServedRequestAdmission::Request>(), calls);
  {
    const ServedRequestAdmission::Call outer("/A");
    const ServedRequestAdmission::Call inner("/A");
    EXPECT_FALSE(outer.refused() || inner.refused());
    EXPECT_EQ(calls.requestCallsUnderWay("/A"), 1u);
  }
  EXPECT_EQ(calls.requestCallsUnderWay("/A"), 0u);
  request.request()->giveUp();
  const ServedRequestAdmission::Call late("/A");
  EXPECT_TRUE(late.refused());
  EXPECT_EQ(calls.requestCallsUnderWay("/A"), 0u);
}

// The caller of a request is answered as long as the roots the request works in answer, however
// long it takes; once one does not, the caller is told so at once, and the request, given up, is
// left to end on its own thread.
TEST(ServedRequestRunner, WaitsWhileTheRequestsRootsAnswerAndGivesUpOnceOneStandsStill) {
  ServedDiskCalls calls;
  ReusedThreads threads;
  ServedRequestRunner runner(calls, threads);

  // Slow but moving: waited for.
  const auto answer = runner.run<int>([&] {
    EXPECT_TRUE(ServedRequestAdmission::admit("/A"));
    ServedDiskCalls::Mark mark(calls, "/A");
    for (int step = 0; step < 30; ++step) {
      std::this_thread::sleep_for(100ms);
      mark.progressed();
    }
    return 7;
  });
  EXPECT_EQ(answer, 7);
  EXPECT_THROW(runner.run<int>([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);

  // Waiting behind a call of another's that stands still in its root: given up.
  auto held = std::make_shared<HeldCall>();
  auto laterStep = std::make_shared<std::promise<bool>>();
  EXPECT_FALSE(calls.runWithin("/A", 20ms, [held] { held->released.wait(); }));
  bool toldGivenUp = false;
  const auto stuck = runner.run<int>(
      [held, laterStep] {
        EXPECT_TRUE(ServedRequestAdmission::admit("/A"));
        held->released.wait();
        const ServedRequestAdmission::Call step("/A");
        laterStep->set_value(step.refused());
        return 1;
      },
      [&] { toldGivenUp = true; });
  EXPECT_FALSE(stuck);
  EXPECT_TRUE(toldGivenUp);
  held->letGo.set_value();
  EXPECT_TRUE(laterStep->get_future().get()) << "a given-up request went on working on the disk";

  // A request refused by its root is answered as such, whatever the route made of the refusal.
  auto heldAgain = std::make_shared<HeldCall>();
  EXPECT_FALSE(calls.runWithin("/A", 20ms, [heldAgain] { heldAgain->released.wait(); }));
  ASSERT_TRUE(testing::eventually([&] { return !calls.answering("/A"); }));
  EXPECT_FALSE(runner.run<int>([] { return ServedRequestAdmission::admit("/A") ? 1 : 2; }));
  heldAgain->letGo.set_value();
  // The calls outlive their workers.
  EXPECT_TRUE(testing::eventually([&] { return calls.callsUnderWay("/A") == 0; }));
}

}  // namespace served_request_admission_test
}  // namespace kestrova
