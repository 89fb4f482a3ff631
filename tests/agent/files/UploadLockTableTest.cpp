#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/files/UploadLockTable.h"

namespace kestrova {
namespace upload_lock_table_test {

// Many requests naming one upload must never overlap, and once none holds or waits for it the
// table must have forgotten the identifier (also after a body threw).
TEST(UploadLockTable, OneIdentifierRunsOneAtATimeAndIsForgottenWhenNobodyWaits) {
  UploadLockTable table;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < 200; ++round) {
        try {
          table.withLock("upl-1", [&] {
            const int now = ++inside;
            mostInside = std::max(mostInside.load(), now);
            std::this_thread::yield();
            --inside;
            if ((thread + round) % 7 == 0) throw std::runtime_error("body failed");
          });
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_EQ(table.entryCount(), 0u);
}

TEST(UploadLockTable, DifferentIdentifiersRunSideBySideAndAWaiterKeepsItsEntry) {
  UploadLockTable table;
  std::promise<void> firstInside;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::thread holder([&] {
    table.withLock("upl-a", [&] {
      firstInside.set_value();
      releaseFuture.wait();
    });
  });
  firstInside.get_future().wait();

  // Another identifier is not held up by the first.
  EXPECT_EQ(table.withLock("upl-b", [] { return 7; }), 7);

  std::atomic<bool> waiterRan{false};
  std::thread waiter([&] { table.withLock("upl-a", [&] { waiterRan = true; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiterRan.load());
  EXPECT_EQ(table.entryCount(), 1u);  // held and awaited: one entry, never two locks for one name
  release.set_value();
  holder.join();
  waiter.join();
  EXPECT_TRUE(waiterRan.load());
  EXPECT_EQ(table.entryCount(), 0u);
}

}  // namespace upload_lock_table_test
}  // namespace kestrova
