/*
 * Work handed to `run` executes on one thread that the object owns, whichever thread calls, and
 * its result or exception comes back to the caller. Each test builds an object of its own, calls
 * `run` from one or several threads and compares what came back; leaving the scope puts the
 * destructor to the test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/DedicatedHeapThread.h"

namespace kestrova {
namespace {

TEST(DedicatedHeapThread, EveryCallRunsOnTheSameThreadApartFromItsCallers) {
  DedicatedHeapThread heap;
  const auto first = heap.run([] { return std::this_thread::get_id(); });
  EXPECT_NE(first, std::this_thread::get_id());
  std::thread([&] { EXPECT_EQ(heap.run([] { return std::this_thread::get_id(); }), first); }).join();
  EXPECT_EQ(heap.run([] { return std::this_thread::get_id(); }), first);
}

TEST(DedicatedHeapThread, HandsBackResultsMoveOnlyValuesAndExceptions) {
  DedicatedHeapThread heap;
  auto owned = heap.run([] { return std::make_unique<std::string>("built apart"); });
  EXPECT_EQ(*owned, "built apart");

  int touched = 0;
  // The local is read right after the call, so `run` must not return before the work is done.
  heap.run([&] { touched = 7; });
  EXPECT_EQ(touched, 7);

  EXPECT_THROW(heap.run([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  EXPECT_EQ(heap.run([] { return 3; }), 3) << "a failed call leaves the thread serving";
}

TEST(DedicatedHeapThread, ConcurrentCallersEachGetTheirOwnResult) {
  DedicatedHeapThread heap;
  std::vector<int> results(8, -1);
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 8; ++caller) {
    callers.emplace_back([&, caller] {
      // Each caller writes only its own element, so the vector needs no lock, and the last round
      // decides: caller 3 ends with 349.
      for (int round = 0; round < 50; ++round) results[caller] = heap.run([=] { return caller * 100 + round; });
    });
  }
  for (auto& caller : callers) caller.join();
  for (int caller = 0; caller < 8; ++caller) EXPECT_EQ(results[caller], caller * 100 + 49);
}

TEST(DedicatedHeapThread, EndsWhetherItServedOrNot) {
  { DedicatedHeapThread idle; }
  DedicatedHeapThread served;
  served.run([] {});
}

}  // namespace
}  // namespace kestrova
