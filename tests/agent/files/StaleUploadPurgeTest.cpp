/*
 * Checks which staging entries a purge removes, by suffix and age, and how often the throttled
 * call really runs one. Each test gets its own temporary folder and a fixed `now`; entries are
 * dated back from it and the same value is handed to the purge, so no result hangs on the real
 * clock. Entries must be made before the purge call that is to see them.
 */
#include "agent/files/StaleUploadPurge.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {
namespace stale_upload_purge_test {

class UploadPurge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder / "uploads");
  }

  void makeEntry(const std::string& name, std::chrono::seconds age, bool directory = false) {
    const auto path = folder / "uploads" / name;
    if (directory) {
      std::filesystem::create_directories(path / "inner");
    } else {
      std::ofstream(path) << "bytes";
    }
    // Set last, since writing the file or creating `inner` would move the modification time to the
    // present.
    const auto when = now - age;
    const auto micros = when.time_since_epoch().count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(micros / 1'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((micros % 1'000'000) * 1000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(folder / "uploads" / name); }

  testing::TemporaryFolder folder;
  // The quarter second must survive into the file times: cut to whole seconds, exactly.part would
  // lie 0.25 s before the cut-off and be removed.
  Date now = dates::fromWholeSeconds(1'714'564'800) + std::chrono::microseconds(250'000);
};

TEST_F(UploadPurge, RemovesOnlyStagingFilesOlderThanADay) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    seconds age;
    bool removed;
    bool directory = false;
  };
  const Case cases[] = {
      {"older.part", seconds(86401), true},
      {"younger.part", seconds(86399), false},
      {"exactly.part", seconds(86400), false},  // only strictly earlier than the cut-off is stale
      {"session.v3upload", seconds(90000), true},
      {"session.part", seconds(1), false},  // the same session's bytes stay by their own age
      {"capital.PART", seconds(999999), false},
      {"other.tmp", seconds(999999), false},
      {"noextension", seconds(999999), false},
      {".part", seconds(999999), false},  // a hidden name, not an extension
      {"folder.part", seconds(999999), true, true},
  };
  for (const auto& c : cases) makeEntry(c.name, c.age, c.directory);

  StaleUploadPurge purge(folder / "uploads");
  // older.part, session.v3upload and folder.part; the folder counts once and goes although it is
  // not empty.
  EXPECT_EQ(purge.purgeStaleUploads(now), 3u);
  for (const auto& c : cases) EXPECT_EQ(exists(c.name), !c.removed) << c.name;
  EXPECT_EQ(purge.lastUploadPurgeAt(), now);
}

TEST_F(UploadPurge, NotesThePurgeEvenWithoutAFolder) {
  StaleUploadPurge purge(folder / "missing");
  EXPECT_EQ(purge.purgeStaleUploads(now), 0u);
  EXPECT_EQ(purge.lastUploadPurgeAt(), now);
}

TEST_F(UploadPurge, RunsFromTheChunkRouteAtMostOnceAnHour) {
  StaleUploadPurge purge(folder / "uploads");
  // True means that a purge ran, even though the folder is still empty.
  EXPECT_TRUE(purge.purgeStaleUploadsIfNeeded(now));
  // Already stale when made, so only the hourly limit keeps it through the next two calls.
  makeEntry("late.part", std::chrono::seconds(100000));
  EXPECT_FALSE(purge.purgeStaleUploadsIfNeeded(now + std::chrono::seconds(60)));
  EXPECT_FALSE(purge.purgeStaleUploadsIfNeeded(now + std::chrono::seconds(3599)));
  EXPECT_TRUE(exists("late.part"));
  // The hour counts from the last purge that ran: the refused calls at 60 s and 3599 s do not push
  // it back.
  EXPECT_TRUE(purge.purgeStaleUploadsIfNeeded(now + std::chrono::seconds(3600)));
  EXPECT_FALSE(exists("late.part"));
}

}  // namespace stale_upload_purge_test
}  // namespace kestrova
