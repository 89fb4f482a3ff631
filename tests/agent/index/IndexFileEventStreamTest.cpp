/*
 * Exercises the file event stream, from the translation of raw deliveries up to a real index fed
 * by live changes. The first test works on made-up input; the others work in scratch folders,
 * where handlers run off the test's thread and hand over results through a lock, an atomic or a
 * promise. flush() sets the order: tests write, flush, then check, and take the lock after the
 * flush because the handler needs it too. The index tests crawl the tree before watching it, so
 * journal rows past the noted high water come from events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "IndexTestSupport.h"
#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexEventApplier.h"
#include "agent/index/IndexFileEventStream.h"
#include "agent/index/IndexReconciler.h"
#include "core/v3/V3Error.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace index_file_event_stream_test {

using namespace std::chrono_literals;
using indextest::ScratchFolder;
namespace flags = indexEventFlags;

std::function<std::uint64_t()> countingFrom(std::uint64_t first) {
  return [next = first]() mutable { return next++; };
}

TEST(IndexFileEventStream, TranslatesPlatformDeliveriesIntoNumberedBatches) {
  EXPECT_EQ(IndexFileEventStream::translate({}, countingFrom(1)), (IndexEventBatch{{}, std::nullopt}));

  const auto batch = IndexFileEventStream::translate(
      {
          {"/r/a", fileEventFlags::itemCreated | fileEventFlags::itemIsFolder},
          {"/r/a/b.txt", fileEventFlags::itemModified},
          {"/r", fileEventFlags::kernelDropped},
          {"/r/big", fileEventFlags::mustScanSubfolders},
          {"/r/gone", fileEventFlags::itemRemoved | fileEventFlags::itemIsFolder},
          {"/r/moved", fileEventFlags::itemRenamed | fileEventFlags::itemIsFolder},
      },
      countingFrom(40));
  // Created, modified and removed leave no flag of their own; what remains is whether the item is
  // a folder or a file. A rename keeps its flag beside the folder one, and the dropped and
  // must-scan entries carry neither kind. Ids follow the order of delivery, 40 to 45.
  const std::vector<IndexFileEvent> expected{
      {"/r/a", flags::itemIsDir, 40},
      {"/r/a/b.txt", flags::itemIsFile, 41},
      {"/r", flags::kernelDropped, 42},
      {"/r/big", flags::mustScanSubDirs, 43},
      {"/r/gone", flags::itemIsDir, 44},
      {"/r/moved", flags::itemIsDir | flags::itemRenamed, 45},
  };
  EXPECT_EQ(batch.events, expected);
  EXPECT_EQ(batch.lastEventID, 45u);
  EXPECT_TRUE(batch.events[0].isDirectory());
  EXPECT_FALSE(batch.events[1].isDirectory());

  // Ids out of order still give the greatest.
  EXPECT_EQ(IndexEventBatch::of({{"/x", 0, 9}, {"/y", 0, 30}, {"/z", 0, 12}}).lastEventID, 30u);
}

// Collects delivered batches and remembers which thread ran the handler.
struct Deliveries {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<IndexEventBatch> batches;
  bool allOnQueue = true;

  // The predicate is tested before the first wait, so a batch that came earlier counts. It runs
  // with the lock held and must not take it again. False means 60 seconds went by without it
  // holding.
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock guard(lock);
    return arrived.wait_for(guard, 60s, [&] { return predicate(batches); });
  }
};

TEST(IndexFileEventStream, DeliversOnItsQueueWithGrowingIds) {
  ScratchFolder scratch;
  std::shared_ptr<SerialQueue> queue = SerialQueue::withThread("test.events", SerialQueue::WhenDropped::runDueWork);
  Deliveries deliveries;
  IndexFileEventStream stream({scratch.path().string()}, 1'000'000, 0ms, queue, [&](const IndexEventBatch& batch) {
    std::lock_guard guard(deliveries.lock);
    deliveries.allOnQueue = deliveries.allOnQueue && queue->isCurrent();
    deliveries.batches.push_back(batch);
    deliveries.arrived.notify_all();
  });
  stream.start();
  indextest::writeFile(scratch / "one.txt", "1");
  stream.flush();
  indextest::writeFile(scratch / "two.txt", "2");
  stream.flush();

  std::lock_guard guard(deliveries.lock);
  ASSERT_GE(deliveries.batches.size(), 2u);
  EXPECT_TRUE(deliveries.allOnQueue);
  // A given resume point keeps the numbering above it.
  EXPECT_GT(deliveries.batches.front().events.front().id, 1'000'000u);
  EXPECT_GT(*deliveries.batches.back().lastEventID, *deliveries.batches.front().lastEventID);
  EXPECT_EQ(deliveries.batches.front().events.front().path, (scratch / "one.txt").string());
  EXPECT_EQ(deliveries.batches.front().events.front().flags, flags::itemIsFile);
}

TEST(IndexFileEventStream, LifecycleEdges) {
  ScratchFolder scratch;
  const auto expectStreamError = [](auto&& call, const char* detail) {
    try {
      call();
      ADD_FAILURE() << "no error, expected " << detail;
    } catch (const V3Error& error) {
      EXPECT_EQ(error.code, V3ErrorCode::internalError);
      EXPECT_EQ(error.detail, detail);
    }
  };

  // A root that cannot be watched fails at start, not at creation.
  IndexFileEventStream missing({(scratch / "missing").string()}, std::nullopt, 0ms, nullptr, [](const auto&) {});
  expectStreamError([&] { missing.start(); }, "inotifyStart");

  std::atomic<int> calls = 0;
  IndexFileEventStream stream({scratch.path().string()}, std::nullopt, 0ms, nullptr, [&](const auto&) { ++calls; });
  stream.start();
  stream.stop();
  stream.stop();   // nothing the second time
  stream.flush();  // nothing after stop
  // Stopping is final: a later start gives the same error as a root that cannot be watched.
  expectStreamError([&] { stream.start(); }, "inotifyStart");
  // A live stream on the same folder shows when the change has been seen and delivered.
  Deliveries witnessed;
  IndexFileEventStream witness({scratch.path().string()}, std::nullopt, 0ms, nullptr, [&](const IndexEventBatch& batch) {
    std::lock_guard guard(witnessed.lock);
    witnessed.batches.push_back(batch);
    witnessed.arrived.notify_all();
  });
  witness.start();
  const std::string late = (scratch / "late.txt").string();
  indextest::writeFile(late, "x");
  EXPECT_TRUE(witnessed.waitFor([&](const std::vector<IndexEventBatch>& batches) {
    for (const auto& batch : batches) {
      for (const auto& event : batch.events) {
        if (event.path == late) return true;
      }
    }
    return false;
  }));
  // The zero means something because the witness has reported the same file by now; without that
  // wait the check could pass before a delivery had time to come.
  EXPECT_EQ(calls.load(), 0);
}

// A folder moved out of the served folder and made again under its name at once has a watch of its
// own: changes in the new folder are reported. The kernel reads both changes together only
// sometimes, so many folders go through it.
TEST(IndexFileEventStream, AFolderMadeAgainWhereOneMovedAwayIsWatched) {
  ScratchFolder scratch;
  const auto served = scratch / "served";
  constexpr int folders = 24;
  for (int at = 0; at < folders; ++at) std::filesystem::create_directories(served / ("f" + std::to_string(at)));
  Deliveries deliveries;
  IndexFileEventStream stream({served.string()}, std::nullopt, 0ms, nullptr, [&](const IndexEventBatch& batch) {
    std::lock_guard guard(deliveries.lock);
    deliveries.batches.push_back(batch);
    deliveries.arrived.notify_all();
  });
  stream.start();
  for (int at = 0; at < folders; ++at) {
    const auto name = "f" + std::to_string(at);
    // The old folder keeps its inode, and with it its inotify watch, after the rename, while the
    // new one at the same path has none until the stream adds it. Taking the path as already
    // watched would lose the files written below.
    std::filesystem::rename(served / name, scratch / ("away-" + name));
    std::filesystem::create_directory(served / name);
  }
  // Lets the stream take in the moves and the new folders before files appear in them.
  stream.flush();
  std::vector<std::string> expected;
  for (int at = 0; at < folders; ++at) {
    expected.push_back((served / ("f" + std::to_string(at)) / "x").string());
    indextest::writeFile(expected.back(), "x");
  }
  stream.flush();

  std::lock_guard guard(deliveries.lock);
  for (const auto& path : expected) {
    const bool reported = std::any_of(deliveries.batches.begin(), deliveries.batches.end(), [&](const IndexEventBatch& batch) {
      return std::any_of(batch.events.begin(), batch.events.end(), [&](const IndexFileEvent& event) { return event.path == path; });
    });
    EXPECT_TRUE(reported) << path;
  }
}

TEST(IndexFileEventStream, DroppingTheLastReferenceFromTheHandlerDoesNotBlock) {
  ScratchFolder scratch;
  std::promise<void> dropped;
  // The handler holds a reference to the holder, which owns the stream, which keeps the handler: a
  // cycle that ends when the handler empties the holder.
  auto holder = std::make_shared<std::unique_ptr<IndexFileEventStream>>();
  // The stream makes its own queue, so the handler drops the queue's last owner as well.
  *holder = std::make_unique<IndexFileEventStream>(std::vector<std::string>{scratch.path().string()}, std::nullopt,
                                                   0ms, nullptr, [holder, &dropped](const IndexEventBatch&) {
                                                     // Creation and close can come as two deliveries. One
                                                     // after the reset finds the holder empty and
                                                     // returns, as a second set_value would throw.
                                                     if (!*holder) return;
                                                     holder->reset();
                                                     // Reached once the stream's destructor has returned
                                                     // on the handler's own thread. A destructor waiting
                                                     // for that thread would not get here, and the wait
                                                     // below would time out.
                                                     dropped.set_value();
                                                   });
  (*holder)->start();
  indextest::writeFile(scratch / "trigger.txt", "x");
  EXPECT_EQ(dropped.get_future().wait_for(60s), std::future_status::ready);
  holder.reset();
}

// The index fed by its own stream over a real tree.
class WatchedIndex : public ::testing::Test {
 protected:
  // The index file lies beside the root, not in it, so writes to the database are not events of
  // the watched tree. The crawl leaves two items, R and a, before a stream exists.
  WatchedIndex() {
    root_ = scratch_.folder("R");
    std::filesystem::create_directories(root_ / "a");
    index_ = std::make_unique<SQLiteItemIndex>(indextest::configurationFor(scratch_ / "index.sqlite", {root_}));
    reconciler_ = std::make_unique<IndexReconciler>(*index_, SystemClock::shared());
    crawler_ = std::make_unique<IndexCrawler>(*index_, *reconciler_, SystemClock::shared());
    applier_ = std::make_unique<IndexEventApplier>(*index_, *reconciler_);
    crawler_->runInitialCrawl(256);
  }
  // The stream stops before the members go: lock_, reports_ and errors_ are declared after
  // watching_, so they are destroyed ahead of it, and a late callback would touch them. The stream
  // is null in a test that did not call watch().
  ~WatchedIndex() override {
    if (watching_.stream) watching_.stream->stop();
  }

  // Building and starting are separate steps, so watching_ is filled in before events are
  // delivered. The callbacks store reports and errors under lock_ for the test to read.
  void watch(std::chrono::microseconds latency) {
    watching_ = IndexFileEventStream::watching(
        *index_, *applier_, latency, nullptr,
        [this](const IndexBatchReport& report) {
          std::lock_guard guard(lock_);
          reports_.push_back(report);
        },
        [this](const std::exception& error) {
          std::lock_guard guard(lock_);
          errors_.push_back(error.what());
        });
    watching_.stream->start();
  }

  // Asks for the rows past seq in the index's current epoch, at most 1000 of them. Callers take
  // seq from highWater() before their own writes, which keeps the crawl's rows out.
  std::vector<V3Change> changesAfter(std::int64_t seq) {
    return index_->changes(V3ChangesRequest{V3Anchor(index_->epoch(), seq), 1000}, 1 << 24).changes;
  }

  // Declared first and so destroyed last, after the index whose database lies in it.
  ScratchFolder scratch_;
  std::filesystem::path root_;
  std::unique_ptr<SQLiteItemIndex> index_;
  std::unique_ptr<IndexReconciler> reconciler_;
  std::unique_ptr<IndexCrawler> crawler_;
  std::unique_ptr<IndexEventApplier> applier_;
  IndexFileEventStream::Watching watching_;
  std::mutex lock_;
  std::vector<IndexBatchReport> reports_;
  std::vector<std::string> errors_;
};

TEST_F(WatchedIndex, ATouchedFileBecomesOneJournalRowOfItsFolder) {
  // Creation and close arrive as separate events; a long latency and a flush keep them in one batch.
  watch(30s);
  // The first crawl is done and no event was ever applied: events before now may be missing.
  EXPECT_EQ(watching_.start, (IndexEventStreamStart{std::nullopt, true}));
  const std::int64_t before = index_->highWater();

  indextest::writeFile(root_ / "a" / "b.txt", "");
  watching_.stream->flush();

  std::lock_guard guard(lock_);
  EXPECT_TRUE(errors_.empty());
  int listed = 0;
  for (const auto& report : reports_) listed += report.foldersListed;
  EXPECT_EQ(listed, 1);
  const auto changes = changesAfter(before);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].op, V3ChangeOp::created);
  ASSERT_TRUE(changes[0].item);
  EXPECT_EQ(changes[0].item->name, "b.txt");
  EXPECT_TRUE(applier_->persistedEventID().has_value());
}

TEST_F(WatchedIndex, ABurstOfCreationsInOneFolderEndsInOneFolderChange) {
  // A latency far above the time the burst takes, and a flush, keep the burst in one batch.
  watch(30s);
  const std::int64_t before = index_->highWater();
  for (int n = 0; n < 10'000; ++n) indextest::writeFile(root_ / "a" / ("f" + std::to_string(n)), "");
  watching_.stream->flush();

  const auto changes = changesAfter(before);
  // Journalled file by file, the burst would fill the request's 1000 rows; a single row shows it
  // was folded into one change of the folder.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].op, V3ChangeOp::folderChanged);
  EXPECT_EQ(index_->status().itemCount, 10'002);  // the root, a and the files
}

TEST_F(WatchedIndex, AStartTheIndexWouldResumeIsVerifiedInstead) {
  {
    std::lock_guard guard(index_->lock());
    index_->write([&] {
      const std::string volume = index_->roots().front().volumeKey;
      // Stores the current identifier with a last id of 5, the state of an index that could
      // resume. The lock is held for the write and freed with the block, before watch() uses the
      // index.
      index_->writer().setMeta("fsevents_uuid." + volume, *IndexEventApplier::eventDatabaseUUID(0));
      index_->writer().setMeta("fsevents_last_id." + volume, "5");
    });
  }
  watch(0ms);
  // The stored 5 is read back, yet the flag is true just as in a start without an id, and the need
  // for verification is written to the index.
  EXPECT_EQ(watching_.start, (IndexEventStreamStart{5, true}));
  std::lock_guard guard(index_->lock());
  EXPECT_EQ(index_->writer().meta("verification_needed"), "1");
}

}  // namespace index_file_event_stream_test
}  // namespace kestrova
