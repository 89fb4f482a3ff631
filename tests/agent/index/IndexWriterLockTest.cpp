#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/index/IndexWriterLock.h"
#include "support/Eventually.h"

namespace kestrova {
namespace index_writer_lock_test {

using namespace std::chrono_literals;

// What the holders of one lock did, in the order they did it; written under that lock only.
struct Turns {
  std::vector<std::string> taken;
};

// Takes the lock on a thread of its own, notes `name`, lets go.
std::future<void> takeAndNote(IndexWriterLock& lock, Turns& turns, const char* name) {
  return std::async(std::launch::async, [&lock, &turns, name] {
    std::lock_guard guard(lock);
    turns.taken.emplace_back(name);
  });
}

// The listing's pattern: let go and ask again at once. The waiter that asked first gets the lock
// before the thread that let it go has it back, however quickly that one asks.
TEST(IndexWriterLock, GoesToItsTakersInTheOrderTheyAsked) {
  IndexWriterLock lock;
  Turns turns;
  lock.lock();
  auto first = takeAndNote(lock, turns, "first");
  ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == 1; }));
  auto second = takeAndNote(lock, turns, "second");
  ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == 2; }));
  EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.try_lock(); }).get());

  lock.unlock();
  lock.lock();
  turns.taken.emplace_back("holder again");
  lock.unlock();
  EXPECT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turns.taken, (std::vector<std::string>{"first", "second", "holder again"}));

  // Free and nobody waiting: taken at once, by anyone.
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                const bool taken = lock.try_lock();
                if (taken) lock.unlock();
                return taken;
              }).get());
}

TEST(IndexWriterLock, LettingWaitersInHandsItOverAndTakesItBackAtTheSameDepth) {
  IndexWriterLock lock;
  Turns turns;
  lock.lock();
  ASSERT_TRUE(lock.try_lock());  // held twice now
  EXPECT_FALSE(lock.letWaitersIn()) << "nobody waits: the holder keeps it";
  EXPECT_TRUE(lock.heldByThisThread());

  auto waiter = takeAndNote(lock, turns, "waiter");
  ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == 1; }));
  EXPECT_TRUE(lock.letWaitersIn());
  turns.taken.emplace_back("holder");
  EXPECT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turns.taken, (std::vector<std::string>{"waiter", "holder"}));
  EXPECT_TRUE(lock.heldByThisThread());

  // Still held twice: the first unlock keeps it from another thread.
  const auto otherTakes = [&] {
    return std::async(std::launch::async, [&] {
             const bool taken = lock.try_lock();
             if (taken) lock.unlock();
             return taken;
           })
        .get();
  };
  lock.unlock();
  EXPECT_FALSE(otherTakes());
  lock.unlock();
  EXPECT_FALSE(lock.heldByThisThread());
  EXPECT_TRUE(otherTakes());
}

}  // namespace index_writer_lock_test
}  // namespace kestrova
