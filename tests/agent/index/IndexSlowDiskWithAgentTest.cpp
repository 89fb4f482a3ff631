// A served folder whose listing takes long but keeps moving is a folder that answers: one folder of a
// few hundred thousand entries on a healthy disk, and a folder whose every call is slowed to just
// under the patience (a slow USB disk, a share over a slow link), are listed in full by a paired
// phone, never refused as unavailable, never told as not answering in status.json, and the index is
// never restarted for them. The agent is its own executable, with its real inotify stream; the slow
// disk is the held-reads preload's delay.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "ServedFolderStatusWatch.h"
#include "platform/files/ServedDiskCalls.h"
#include "core/v3/V3Error.h"
#include "support/HoldReadsLauncher.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_slow_disk_with_agent_test {

namespace fs = std::filesystem;
using indextest::ListedRecords;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only a hang reaches it: the big folder's test on the sanitizers' build, on one core shared with a
// busy loop, is done in under four minutes, its agent's crawl and first listing included.
constexpr auto listedWithin = 480s;

class IndexSlowDiskWithAgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    watch_.reset();
    phone_.reset();
    agent_.reset();
  }

  // Starts the agent serving its own "Served" and `served` (on the test's disk), under `launcher`,
  // pairs the phone and watches status.json for `served`.
  void startAgent(const fs::path& served, const std::vector<std::string>& launcher = {}) {
    served_ = served;
    agent_ = std::make_unique<testing::RunningAgent>(
        [served](const testing::TemporaryFolder&) {
          return std::vector<std::string>{"--heartbeat-interval", "1", "--scan-interval", "3600", "--root",
                                          served.string()};
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    watch_ = std::make_unique<indextest::NotAnsweringWatch>(agent_->stateFolder(), served_);
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  // The whole tree of the served folder as the phone lists it afresh, in pages of 1 000; nothing
  // while a request fails (the agent still starting, a request cut by its time limit), with the
  // problem kept. A listing refused as unavailable is kept apart: the folder was taken for one that
  // does not answer. A hello refused so is not: until its index first starts, the agent answers
  // every V3 call so (a restart of the index is told by indexStarts()).
  std::optional<ListedRecords> phonesListing() {
    std::optional<V3Root> root;
    try {
      for (const auto& served : phone_->client().hello().roots) {
        if (served.displayName == served_.filename().string()) root = served;
      }
    } catch (const std::exception& error) {
      lastProblem_ = std::string("hello: ") + error.what();
      return std::nullopt;
    }
    if (!root) {
      lastProblem_ = "not among the served roots";
      return std::nullopt;
    }
    try {
      ListedRecords records;
      std::vector<std::pair<ItemID, std::string>> folders{{root->rootItemID, ""}};
      while (!folders.empty()) {
        const auto [folderID, prefix] = folders.back();
        folders.pop_back();
        std::optional<V3Cursor> cursor;
        do {
          auto page = phone_->client().list(folderID, cursor, 1000);
          for (auto& child : page.items) {
            const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
            if (child.kind != V3ItemKind::file) folders.emplace_back(child.itemID, path);
            records.emplace(path, std::move(child));
          }
          cursor = page.nextCursor;
        } while (cursor);
      }
      return records;
    } catch (const V3Error& error) {
      if (error.code == V3ErrorCode::rootUnavailable) refusal_ = error.what();
      lastProblem_ = error.what();
    } catch (const std::exception& error) {
      lastProblem_ = error.what();
    }
    return std::nullopt;
  }

  // Lists the served folder until the listing holds what the disk holds, and expects that no
  // listing was refused as unavailable, that status.json never told the folder as not answering,
  // and that the index started once: a folder taken for a hung one is given up, and the index
  // restarted once it is seen back. Stops at the first refusal or telling.
  void expectListedInFullAndNeverGivenUp() {
    const indextest::PathTree disk = indextest::diskTree(served_);
    std::optional<ListedRecords> listed;
    const auto deadline = SteadyClock::now() + listedWithin;
    while (SteadyClock::now() < deadline && !refusal_ && !watch_->seen()) {
      listed = phonesListing();
      if (listed && indextest::treeOf(*listed) == disk) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(refusal_) << "a listing was refused: " << *refusal_ << "\n" << agent_->log();
    EXPECT_FALSE(watch_->seen()) << "status.json told the folder as not answering:\n"
                                 << watch_->firstTelling() << "\n" << agent_->log();
    ASSERT_TRUE(listed && indextest::treeOf(*listed) == disk)
        << "never listed in full: " << (listed ? listed->size() : 0) << " of " << disk.size()
        << " entries; last problem: " << lastProblem_ << "\n" << agent_->log();
    EXPECT_EQ(indexStarts(), 1u) << agent_->log();
  }

  // How many times the index started (its "lazy enumeration on" line) since the agent did.
  std::size_t indexStarts() const {
    const std::string log = agent_->log();
    std::size_t starts = 0;
    for (auto at = log.find("index: lazy enumeration on"); at != std::string::npos;
         at = log.find("index: lazy enumeration on", at + 1)) {
      ++starts;
    }
    return starts;
  }

  testing::TemporaryFolder disk_;
  testing::TemporaryFolder markers_;
  fs::path served_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<indextest::NotAnsweringWatch> watch_;
  std::unique_ptr<PhoneTreeListing> phone_;
  std::optional<std::string> refusal_;
  std::string lastProblem_;
};

// Empty files "entry-<n>" in `folder`, numbered on from `first` up to (not including) `last`.
void makeEmptyFiles(const fs::path& folder, int first, int last) {
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0) << folder;
  for (int number = first; number < last; ++number) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%07d", number);
    const int made = ::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0) << name;
    ::close(made);
  }
  ::close(folderFd);
}

TEST_F(IndexSlowDiskWithAgentTest, AFolderOfAFewHundredThousandEntriesIsListedInFull) {
  // Its listing takes at least twice the patience on any machine, however quick: each entry's
  // examination (statx) is slowed by at least 20 us, as on a disk a little slower than this one's
  // cache (a quick machine lists 200 000 cached entries in under a second without it). Each step of
  // the listing stays far below the patience.
  constexpr int entries = 200'000;
  constexpr auto slowerExamination = std::chrono::microseconds(20);
  static_assert(entries * slowerExamination >= 2 * ServedDiskCalls::defaultPatience);
  const fs::path wide = disk_.folder("Wide");
  const fs::path big = disk_.folder("Wide/Big");
  disk_.write("Wide/beside.txt", "beside the big folder");
  makeEmptyFiles(big, 0, entries);
  markers_.write("slow", "");
  startAgent(wide, testing::HeldReads{big, markers_ / "slow", markers_ / "reached", "statx", slowerExamination}.launcher());
  expectListedInFullAndNeverGivenUp();
  EXPECT_TRUE(fs::exists(markers_ / "reached")) << "no examination was slowed";
}

TEST_F(IndexSlowDiskWithAgentTest, AFolderWhoseEveryCallIsSlowIsListedInFull) {
  // Every call below "Crawling" (an open, each entry read, each examination, a watch) takes 1.5 s,
  // under the patience: a listing of it takes ten times that.
  const fs::path slowed = disk_.folder("Slowed");
  const fs::path crawling = disk_.folder("Slowed/Crawling");
  disk_.write("Slowed/top.txt", "top");
  for (int file = 1; file <= 4; ++file) disk_.write("Slowed/Crawling/file-" + std::to_string(file) + ".txt", "slow");
  markers_.write("slow", "");
  startAgent(slowed, testing::HeldReads{crawling, markers_ / "slow", markers_ / "reached", "", 1500ms}.launcher());
  ASSERT_NO_FATAL_FAILURE(expectListedInFullAndNeverGivenUp());
  // A file written there is listed too, by the listing its event brings, as slow as the first.
  disk_.write("Slowed/Crawling/written.txt", "written while the disk is slow");
  expectListedInFullAndNeverGivenUp();
  EXPECT_TRUE(fs::exists(markers_ / "reached")) << "no call was slowed";
}

}  // namespace index_slow_disk_with_agent_test
}  // namespace kestrova
