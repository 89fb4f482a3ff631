/*
 * Tests the file lock on a snapshot directory at two levels: the bare acquire, which answers at
 * once, and the perform call, which polls that lock, runs a body under it and lets the same thread
 * nest. Contention comes from a second open in this process, a forked child that holds the file,
 * or a second thread. The waiting tests use a fake clock that moves forward instead of sleeping,
 * so elapsed time can be compared exactly. Each test works in its own temporary folder, so no lock
 * carries over.
 */
#include "phone/lan/ProviderSnapshotWriteLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "phone/lan/DirectLanSnapshotDirectoryLock.h"
#include "phone/lan/ForkedLockHolder.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace provider_snapshot_write_lock_test {

using lan_test::answerOfAnotherProcess;
using lan_test::ForkedLockHolder;

constexpr const char* writeLock = ProviderSnapshotWriteLock::lockFileName;
constexpr const char* pullLock = ".direct-lan-pull.lock";

TEST(DirectLanSnapshotDirectoryLock, CreatesAnEmptyPrivateFileAndExcludesASecondAcquisitionUntilReleased) {
  testing::TemporaryFolder folder;
  // Neither folder exists yet, so a successful acquire also shows that the whole directory path
  // gets created.
  const auto directory = folder / "missing" / "snapshot";
  auto first = DirectLanSnapshotDirectoryLock::acquire(directory, writeLock);
  ASSERT_TRUE(first);

  struct stat status {};
  ASSERT_EQ(::stat((directory / writeLock).c_str(), &status), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 0);

  EXPECT_FALSE(DirectLanSnapshotDirectoryLock::acquire(directory, writeLock)) << "same process, second open";
  first->release();
  // A second release must do no harm; the acquire below still succeeds after it.
  first->release();
  // The lock taken here is a temporary and is freed again at the end of the statement, so the next
  // check sees the file after two releases.
  EXPECT_TRUE(DirectLanSnapshotDirectoryLock::acquire(directory, writeLock));
  EXPECT_TRUE(std::filesystem::exists(directory / writeLock)) << "the file stays after release";
}

TEST(DirectLanSnapshotDirectoryLock, AnotherProcessGetsNothingWhileHeldAndAHoldersExitFreesIt) {
  testing::TemporaryFolder folder;
  const auto directory = folder.path();
  {
    auto mine = DirectLanSnapshotDirectoryLock::acquire(directory, writeLock);
    ASSERT_TRUE(mine);
    EXPECT_FALSE(answerOfAnotherProcess([&] { return DirectLanSnapshotDirectoryLock::acquire(directory, writeLock).has_value(); }));
  }
  EXPECT_TRUE(answerOfAnotherProcess([&] { return DirectLanSnapshotDirectoryLock::acquire(directory, writeLock).has_value(); }))
      << "destroying an unreleased lock releases it";

  ForkedLockHolder holder(directory, writeLock);
  // Without a holder that really has the lock, the refusal below would prove nothing.
  ASSERT_TRUE(holder.held());
  EXPECT_FALSE(DirectLanSnapshotDirectoryLock::acquire(directory, writeLock));
  holder.end();
  EXPECT_TRUE(DirectLanSnapshotDirectoryLock::acquire(directory, writeLock)) << "the holder's _exit freed it";
}

TEST(DirectLanSnapshotDirectoryLock, PullAndWriteLocksAreIndependent) {
  struct Case {
    const char* heldElsewhere;
    const char* wanted;
    bool expected;
  };
  // Different names in one folder do not block each other; the same name does, whichever of the
  // two it is.
  const Case cases[] = {
      {pullLock, writeLock, true},
      {writeLock, pullLock, true},
      {pullLock, pullLock, false},
      {writeLock, writeLock, false},
  };
  for (const auto& c : cases) {
    testing::TemporaryFolder folder;
    // Declared after the folder, the holder is destroyed first, so its child is done with the
    // directory before that is removed.
    ForkedLockHolder holder(folder.path(), c.heldElsewhere);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(DirectLanSnapshotDirectoryLock::acquire(folder.path(), c.wanted).has_value(), c.expected)
        << c.heldElsewhere << " held, " << c.wanted << " wanted";
  }
}

TEST(ProviderSnapshotWriteLock, ATimeOutOfZeroOnABusyLockTriesOnceAndNeverRunsTheBody) {
  testing::TemporaryFolder folder;
  const auto directory = folder / "with space";
  ForkedLockHolder holder(directory, writeLock);
  ASSERT_TRUE(holder.held());

  FakeClock clock(FakeClock::Waits::advanceTheClock);
  const auto start = clock.monotonicNow();
  // NaN is here because every ordered comparison with it is false: a loop that ends only once the
  // elapsed time reaches the time-out would never end.
  for (double timeout : {0.0, -1.0, std::nan("")}) {
    bool ran = false;
    try {
      ProviderSnapshotWriteLock::perform(directory, timeout, [&] { ran = true; }, clock);
      ADD_FAILURE() << "no time-out for " << timeout;
    } catch (const ProviderSnapshotWriteLockError& error) {
      EXPECT_EQ(error.errorCase(), ProviderSnapshotWriteLockError::Case::timedOut);
      EXPECT_STREQ(error.what(), ("Timed out waiting for the Kestrova snapshot lock at " + directory.string()).c_str());
    }
    EXPECT_FALSE(ran);
  }
  // A wait would have moved this clock, so an unchanged time means that perform gave up without
  // waiting.
  EXPECT_EQ(clock.monotonicNow(), start) << "no wait at all";

  holder.end();
  EXPECT_EQ(ProviderSnapshotWriteLock::perform(directory, 0, [] { return 7; }, clock), 7);
}

TEST(ProviderSnapshotWriteLock, PollsEvery20MillisecondsUntilTheLockFreesOrTheTimeOutEnds) {
  testing::TemporaryFolder folder;
  auto blocker = DirectLanSnapshotDirectoryLock::acquire(folder.path(), writeLock);
  ASSERT_TRUE(blocker);

  FakeClock clock(FakeClock::Waits::advanceTheClock);
  const auto start = clock.monotonicNow();
  EXPECT_THROW(ProviderSnapshotWriteLock::perform(folder.path(), 0.1, [] {}, clock), ProviderSnapshotWriteLockError);
  // 0.1 s is five polls of 20 ms, and the error comes at the deadline itself, not one poll later.
  EXPECT_EQ(clock.monotonicNow() - start, std::chrono::milliseconds(100));

  const auto freedAt = clock.now() + std::chrono::milliseconds(50);
  // The release runs while perform's own wait moves the clock past this moment, so one thread is
  // enough.
  clock.at(freedAt, [&] { blocker->release(); });
  const auto ranAt = ProviderSnapshotWriteLock::perform(folder.path(), 20, [&] { return clock.now(); }, clock);
  // Polls fall 20, 40 and 60 ms after the start; the lock frees at 50, so the body runs at 60,
  // which is 10 ms after the release.
  EXPECT_EQ(ranAt, freedAt + std::chrono::milliseconds(10)) << "the first 20 ms poll after the release";
}

TEST(ProviderSnapshotWriteLock, ANestedPerformForTheSameFolderRunsAtOnce) {
  testing::TemporaryFolder folder;
  const auto directory = folder / "dir";
  // The folder "sub" has to exist, or the file system could not resolve the spellings that go
  // through "sub/..".
  std::filesystem::create_directories(directory / "sub");
  const std::filesystem::path spellings[] = {directory, directory / ".", directory / "./", directory / "sub" / "..",
                                             directory / "sub/../", folder.path() / "." / "dir"};
  for (const auto& spelling : spellings) {
    const int answer = ProviderSnapshotWriteLock::perform(directory, 0, [&] {
      EXPECT_TRUE(ProviderSnapshotWriteLock::isHeldByThisThread(spelling));
      EXPECT_FALSE(DirectLanSnapshotDirectoryLock::acquire(spelling, writeLock)) << "the outer perform holds the file";
      // With a time-out of zero and the file already held, this can only succeed if perform
      // recognises the thread's own hold instead of opening the file again.
      return ProviderSnapshotWriteLock::perform(spelling, 0, [] { return 42; });
    });
    EXPECT_EQ(answer, 42) << spelling;
    EXPECT_FALSE(ProviderSnapshotWriteLock::isHeldByThisThread(directory));
  }
}

TEST(ProviderSnapshotWriteLock, AnotherThreadOrAnotherFolderIsNotReentrant) {
  testing::TemporaryFolder folder;
  ProviderSnapshotWriteLock::perform(folder / "a", 0, [&] {
    EXPECT_FALSE(ProviderSnapshotWriteLock::isHeldByThisThread(folder / "b"));
    // A hold covers the folder itself and does not extend to folders inside it.
    EXPECT_FALSE(ProviderSnapshotWriteLock::isHeldByThisThread(folder / "a" / "sub"));
    ProviderSnapshotWriteLock::perform(folder / "b", 0, [] {});  // a folder of its own is free
    bool threadTimedOut = false;
    std::thread other([&] {
      // The error has to be caught inside the thread, since an exception that leaves a thread's
      // function ends the process.
      try {
        ProviderSnapshotWriteLock::perform(folder / "a", 0, [] {});
      } catch (const ProviderSnapshotWriteLockError&) {
        threadTimedOut = true;
      }
    });
    // Joining inside the body keeps the lock held during the other thread's try, and makes its
    // flag ready to read.
    other.join();
    EXPECT_TRUE(threadTimedOut);
  });
}

TEST(ProviderSnapshotWriteLock, ABodysErrorReachesTheCallerUnchangedWithTheLockFree) {
  testing::TemporaryFolder folder;
  try {
    ProviderSnapshotWriteLock::perform(folder.path(), 1, [] { throw std::runtime_error("disk full"); });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "disk full");
    // The handler runs after perform has been unwound, so both the thread's record and the file
    // must be free by now.
    EXPECT_FALSE(ProviderSnapshotWriteLock::isHeldByThisThread(folder.path()));
    EXPECT_TRUE(DirectLanSnapshotDirectoryLock::acquire(folder.path(), writeLock));
  }
}

}  // namespace provider_snapshot_write_lock_test
}  // namespace kestrova
