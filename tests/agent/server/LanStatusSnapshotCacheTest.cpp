/*
 * Checks the cache of status facts, which decodes a status file or, when it is given none, uses
 * the provider snapshot file's modification time. The cache recognises a change by time and size,
 * so the tests set file times by hand. They then use statusFileDecodes() and entry() to see
 * whether a call read the file again and what is stored. A refresh puts its own counts into the
 * cache, where they hold until the file changes.
 */
#include "agent/server/LanStatusSnapshotCache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/TemporaryFolder.h"
#include "LanStatusTestSupport.h"
#include "agent/server/LanFileAPIServerError.h"

namespace kestrova {
namespace lan_status_snapshot_cache_test {

using testing::agentStatusForLan;
using testing::TemporaryFolder;

// Sets a file's modification time to a whole second, so tests can change or keep it at will.
void setModified(const std::filesystem::path& file, std::int64_t seconds) {
  // The first value is the access time and the second the modification time, both without a
  // fraction of a second.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The time given here is later than the one in the test status file, so a test can tell a refresh
// from a decode by generatedAt as well as by the count.
ProviderSnapshotStatus refreshedWith(std::int64_t items, std::int64_t roots) {
  ProviderSnapshotStatus status;
  status.path = "/srv/state/ProviderSnapshot";
  status.generatedAt = dates::fromWholeSeconds(1'700'001'000);
  status.rootCount = roots;
  status.itemCount = items;
  return status;
}

struct StatusFileCache : ::testing::Test {
  TemporaryFolder folder;
  std::filesystem::path statusFile = folder / "status.json";
  // Declared last because it is built from the two members above.
  LanStatusSnapshotCache cache{statusFile, folder / "ProviderSnapshot"};

  // The time is set after the write, since writing would move it to the present.
  void writeStatus(const AgentStatus& status, std::int64_t modifiedSeconds) {
    folder.write("status.json", status.encoded());
    setModified(statusFile, modifiedSeconds);
  }
};

TEST_F(StatusFileCache, DecodesTheStatusFileOnlyWhenItsTimeOrSizeChanges) {
  SelectedRootAccessStatus access{"/home/u/Photos", true, true, false, std::nullopt};
  writeStatus(agentStatusForLan(7, {"/home/u/Photos", "/home/u/Docs"}, std::vector{access}), 1'700'000'000);

  const auto first = cache.cachedStatusSnapshot();
  EXPECT_EQ(first.itemCount, 7);
  // These times come from inside the document; the file's own time is 1'700'000'000.
  EXPECT_EQ(first.generatedAt, dates::fromWholeSeconds(1'700'000'600));
  EXPECT_EQ(first.agentHeartbeatAt, dates::fromWholeSeconds(1'700'000'900));
  // Counts the two listed roots, not the single access entry.
  EXPECT_EQ(first.selectedRootCount, 2);
  EXPECT_EQ(first.rootAccess, std::vector{access});
  EXPECT_EQ(cache.cachedStatusSnapshot(), first);
  // Two calls so far but one decode, so the second was answered from the stored entry.
  EXPECT_EQ(cache.statusFileDecodes(), 1);

  setModified(statusFile, 1'700'000'001);  // touched
  cache.cachedStatusSnapshot();
  EXPECT_EQ(cache.statusFileDecodes(), 2);

  // Going from 7 to 70 and dropping the access entry changes the length, so size alone must
  // trigger the decode.
  writeStatus(agentStatusForLan(70, {"/home/u/Photos", "/home/u/Docs"}), 1'700'000'001);  // same time, new size
  EXPECT_EQ(cache.cachedStatusSnapshot().itemCount, 70);
  EXPECT_EQ(cache.statusFileDecodes(), 3);
}

TEST_F(StatusFileCache, ARewriteThatKeepsTimeAndSizeKeepsTheOldFacts) {
  writeStatus(agentStatusForLan(7, {"/a"}), 1'700'000'000);
  EXPECT_EQ(cache.cachedStatusSnapshot().itemCount, 7);
  // Going from 7 to 8 keeps the length, and the time is set back to the same second. The cache
  // cannot see such a rewrite, so a writer must change time or size to be noticed.
  writeStatus(agentStatusForLan(8, {"/a"}), 1'700'000'000);
  EXPECT_EQ(cache.cachedStatusSnapshot().itemCount, 7);
}

TEST_F(StatusFileCache, FailsWithoutStoringWhenTheFactsCannotBeHad) {
  EXPECT_THROW(cache.cachedStatusSnapshot(), std::system_error);  // no status file yet

  // The last argument leaves providerSnapshot out, so the file is valid JSON but has no facts to
  // give.
  writeStatus(agentStatusForLan(7, {"/a"}, std::nullopt, false), 1'700'000'000);
  try {
    cache.cachedStatusSnapshot();
    FAIL() << "a status file without providerSnapshot gave facts";
  } catch (const LanFileAPIServerError& failure) {
    EXPECT_EQ(failure.errorCase(), LanFileAPIServerError::Case::statusSnapshotUnavailable);
    EXPECT_STREQ(failure.what(), "LAN API status snapshot is unavailable");
  }
  EXPECT_FALSE(cache.entry().has_value());

  // JSON that is cut short raises the parser's own error, not the cache's, and again leaves no
  // entry.
  folder.write("status.json", "{\"schemaVersion\":");
  EXPECT_THROW(cache.cachedStatusSnapshot(), JsonError);
  EXPECT_FALSE(cache.entry().has_value());
}

TEST_F(StatusFileCache, ARefreshStoresItsCountsUntilTheStatusFileChanges) {
  writeStatus(agentStatusForLan(7, {"/a", "/b"}), 1'700'000'000);
  cache.cachedStatusSnapshot();
  const int decodesBefore = cache.statusFileDecodes();

  cache.updateStatusCacheAfterRefresh(refreshedWith(12, 1));
  const auto facts = cache.cachedStatusSnapshot();
  EXPECT_EQ(facts.itemCount, 12);
  EXPECT_EQ(facts.generatedAt, dates::fromWholeSeconds(1'700'001'000));
  // No decode since the refresh call began, so neither storing the counts nor reading them back
  // decoded the file.
  EXPECT_EQ(cache.statusFileDecodes(), decodesBefore);

  // Only the time moves; the file still says 7. The stored 12 is dropped for what the file says.
  setModified(statusFile, 1'700'000'050);
  EXPECT_EQ(cache.cachedStatusSnapshot().itemCount, 7);
}

TEST(StatusFileCacheRefresh, SelectedRootCountIsTheLargerOfRefreshAndStatusFile) {
  struct Case {
    std::optional<int> listedRoots;  // none: the status file cannot be read
    std::int64_t expectedCount;
  };
  // The refresh always reports 3 roots. With 2 listed the result is 3, with 4 listed it is 4, and
  // with an unreadable file the refresh count stands alone.
  for (const Case& c : {Case{2, 3}, Case{4, 4}, Case{std::nullopt, 3}}) {
    TemporaryFolder folder;
    LanStatusSnapshotCache cache(folder / "status.json", folder / "ProviderSnapshot");
    if (c.listedRoots) {
      folder.write("status.json", agentStatusForLan(7, std::vector<std::string>(*c.listedRoots, "/r")).encoded());
    } else {
      folder.write("status.json", "not json");
    }
    cache.updateStatusCacheAfterRefresh(refreshedWith(12, 3));
    const auto facts = cache.entry()->payload;
    EXPECT_EQ(facts.selectedRootCount, c.expectedCount);
    // The heartbeat can only come from the status file, so it is present exactly when that file
    // could be read.
    EXPECT_EQ(facts.agentHeartbeatAt.has_value(), c.listedRoots.has_value());
    if (!c.listedRoots) {
      EXPECT_FALSE(facts.rootAccess.has_value());
    }
  }
}

TEST(SnapshotFileCache, TakesTheTimeFromTheFileAndTheCountOnlyFromARefresh) {
  TemporaryFolder folder;
  // Without a status file the cache goes by the snapshot file, and it fails as long as that is
  // missing too.
  LanStatusSnapshotCache cache(std::nullopt, folder / "ProviderSnapshot");
  EXPECT_THROW(cache.cachedStatusSnapshot(), std::system_error);

  const auto snapshotFile = folder.write("ProviderSnapshot/provider-snapshot.json", "{}");
  setModified(snapshotFile, 1'700'000'100);
  const auto before = cache.cachedStatusSnapshot();
  // The snapshot file is not read for a count, so this stays 0 until a refresh supplies one.
  EXPECT_EQ(before.itemCount, 0);
  EXPECT_EQ(before.generatedAt, dates::fromWholeSeconds(1'700'000'100));
  EXPECT_FALSE(before.agentHeartbeatAt || before.selectedRootCount || before.rootAccess);

  cache.updateStatusCacheAfterRefresh(refreshedWith(12, 2));
  EXPECT_EQ(cache.cachedStatusSnapshot().itemCount, 12);
  EXPECT_EQ(cache.cachedStatusSnapshot().selectedRootCount, 2);

  // New size and new time, so the entry from the refresh no longer matches the file.
  folder.write("ProviderSnapshot/provider-snapshot.json", "{\"changed\":true}");
  setModified(snapshotFile, 1'700'000'200);
  const auto after = cache.cachedStatusSnapshot();
  EXPECT_EQ(after.itemCount, 12);  // carried over; the file is never read
  EXPECT_EQ(after.generatedAt, dates::fromWholeSeconds(1'700'000'200));
  // Unlike the item count, the root count is not carried over when the file changes.
  EXPECT_FALSE(after.selectedRootCount.has_value());
}

}  // namespace lan_status_snapshot_cache_test
}  // namespace kestrova
