/*
 * Runs IndexReaderPool against a real database file in a scratch folder, beside a writer
 * connection on the same path. The tests check reuse after a normal and a throwing body, queueing
 * when no slot is free, and what a reader sees while the writer works. The concurrent tests first
 * bring the pool to a known state through latches, promises and its own counters, so the order of
 * their steps matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "IndexTestSupport.h"
#include "agent/index/IndexReaderPool.h"
#include "support/Eventually.h"

namespace kestrova {
namespace index_reader_pool_test {

using namespace std::chrono_literals;
using indextest::ScratchFolder;

class IndexReaderPoolTest : public ::testing::Test {
 protected:
  IndexReaderPoolTest() : path_((folder_ / "index.sqlite").string()), writer_(path_, false) {}

  // Members are built in this order and destroyed in reverse: path_ needs folder_, writer_ needs
  // path_, and the writer goes before the folder object.
  ScratchFolder folder_;
  std::string path_;
  IndexDatabase writer_;
};

TEST_F(IndexReaderPoolTest, AtLeastOneConnectionAndReuseOfTheLastReturned) {
  // A maximum of 0 is raised to 1.
  IndexReaderPool pool(path_, 0);
  EXPECT_EQ(pool.maximum(), 1);
  IndexDatabase* first = nullptr;
  pool.withConnection([&](IndexDatabase& connection) {
    first = &connection;
    EXPECT_EQ(connection.transactionDepth(), 1);
    return 0;
  });
  EXPECT_THROW(pool.withConnection([&](IndexDatabase& connection) -> int {
    EXPECT_EQ(&connection, first);
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  // The failed body's connection came back with its read transaction ended.
  EXPECT_EQ(pool.idleCount(), 1);
  const auto count = pool.withConnection([&](IndexDatabase& connection) {
    EXPECT_EQ(&connection, first);
    EXPECT_EQ(connection.transactionDepth(), 1);
    return connection.first("SELECT COUNT(*) FROM meta", {}, [](const IndexRow& row) { return row.integer(0); });
  });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pool.openCount(), 1);
}

TEST_F(IndexReaderPoolTest, AFullPoolMakesTheNextCallerWaitForAReturnedConnection) {
  IndexReaderPool pool(path_, 2);
  // Counted down inside the bodies, so once wait() returns both connections are lent and the third
  // caller cannot find a free one.
  std::latch bothLent(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      pool.withConnection([&](IndexDatabase&) {
        bothLent.count_down();
        released.wait();
        return 0;
      });
    });
  }
  bothLent.wait();

  std::atomic<bool> thirdRan{false};
  std::thread third([&] {
    pool.withConnection([&](IndexDatabase&) {
      thirdRan = true;
      return 0;
    });
  });
  // The third thread needs time to reach the queue, so the count is polled first; thirdRan being
  // false before that would prove nothing.
  EXPECT_TRUE(testing::eventually([&] { return pool.waitingCount() == 1; }));
  EXPECT_FALSE(thirdRan.load());
  release.set_value();
  third.join();
  for (auto& holder : holders) holder.join();
  EXPECT_TRUE(thirdRan.load());
  EXPECT_EQ(pool.openCount(), 2);  // the third caller reused a connection
  EXPECT_EQ(pool.idleCount(), 2);
}

TEST_F(IndexReaderPoolTest, AFailedOpenFreesItsSlotForAWaitingCaller) {
  std::promise<void> letFirstFail;
  std::shared_future<void> firstMayFail = letFirstFail.get_future().share();
  std::atomic<int> opens{0};
  IndexReaderPool pool(path_, 1, [&](const std::string& path) {
    // fetch_add returns the old value: the first open gets 0, waits and throws, the second gets 1
    // and succeeds.
    if (opens.fetch_add(1) == 0) {
      firstMayFail.wait();
      throw IndexDatabaseError(14, "unable to open database file");
    }
    return std::make_unique<IndexDatabase>(path, true);
  });

  auto first = std::async(std::launch::async, [&] { return pool.withConnection([](IndexDatabase&) { return 1; }); });
  while (opens.load() == 0) std::this_thread::yield();
  // Started once opens is non-zero, when first already holds the single slot; earlier, second
  // could run the failing open itself.
  auto second = std::async(std::launch::async, [&] { return pool.withConnection([](IndexDatabase&) { return 2; }); });
  EXPECT_TRUE(testing::eventually([&] { return pool.waitingCount() == 1; }));
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);  // the only slot is being opened

  letFirstFail.set_value();
  EXPECT_THROW(first.get(), IndexDatabaseError);
  EXPECT_EQ(second.get(), 2);
  EXPECT_EQ(pool.openCount(), 1);
}

TEST_F(IndexReaderPoolTest, AReadSeesOneSnapshotWhileTheWriterIsMidTransaction) {
  IndexReaderPool pool(path_, 1);
  writer_.setMeta("value", "committed");
  writer_.transaction([&] {
    writer_.setMeta("value", "uncommitted");
    writer_.setMeta("added", "uncommitted");
    // The read runs on its own thread while this body keeps the write transaction open, so a
    // blocked reader shows as a timeout.
    auto seen = std::async(std::launch::async, [&] {
      return pool.withConnection(
          [](IndexDatabase& connection) { return std::make_pair(connection.meta("value"), connection.meta("added")); });
    });
    ASSERT_EQ(seen.wait_for(60s), std::future_status::ready) << "the reader waited for the writer";
    const auto values = seen.get();
    EXPECT_EQ(values.first, "committed");
    EXPECT_EQ(values.second, std::nullopt);
  });

  // Every query of one read sees the snapshot of its first read, even after the writer commits.
  const auto values = pool.withConnection([&](IndexDatabase& connection) {
    // This query fixes the snapshot, so the write below, made on the other connection, must stay
    // invisible to the second query.
    const auto before = connection.meta("value");
    writer_.setMeta("value", "later");
    return std::make_pair(before, connection.meta("value"));
  });
  // The text is what the transaction above wrote, committed by now; "later" as the second value
  // would mean the snapshot moved.
  EXPECT_EQ(values.first, "uncommitted");
  EXPECT_EQ(values.second, "uncommitted");
}

}  // namespace index_reader_pool_test
}  // namespace kestrova
