#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/monitors/AgentSleepCatchUpPlanner.h"
#include "support/TemporaryFolder.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "support/Eventually.h"

namespace kestrova {
namespace agent_sleep_catch_up_planner_test {

namespace fs = std::filesystem;
using Paths = std::optional<std::vector<std::string>>;

// Sets a path's modification time; its status-change time becomes "now".
void setModified(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

timespec changedAt(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_ctim;
}

Date dateOf(const timespec& time) {
  return Date(std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_nsec / 1000));
}

// A served root with folder "docs" holding "a.txt" and "b.txt", and the snapshot that lists them.
class CatchUpTree : public ::testing::Test {
 protected:
  CatchUpTree() {
    root = (home / "served").string();
    fs::create_directories(root + "/docs");
    for (const char* name : {"a.txt", "b.txt"}) std::ofstream(root + "/docs/" + name) << name;
    rootID = ProviderItemIdentity::rootID(root);
    snapshot.roots.push_back({rootID, ProviderItemIdentity::rootItemID(rootID), "served"});
    rootItem = add(ProviderItemIdentity::rootItemID(rootID), std::nullopt, "served", ItemKind::folder);
    docs = add(ItemID("item-docs"), rootItem, "docs", ItemKind::folder);
    add(ItemID("item-a"), docs, "a.txt", ItemKind::file);
    add(ItemID("item-b"), docs, "b.txt", ItemKind::file);
    ageEverything();
  }

  ItemID add(ItemID itemID, std::optional<ItemID> parentID, std::string name, ItemKind kind,
             std::optional<Date> deletedAt = std::nullopt) {
    snapshot.items.push_back(ProviderItemSnapshot{itemID, parentID, rootID, std::move(name), kind, 0, Date{},
                                                  std::nullopt, std::nullopt, SyncGeneration(), deletedAt,
                                                  SyncState::synced});
    return itemID;
  }

  // Moves every modification time into 2001; after this, `since` = now sees only later changes.
  void ageEverything() {
    for (const auto& entry : fs::recursive_directory_iterator(root)) setModified(entry.path(), 1'000'000'000);
    setModified(root, 1'000'000'000);
    sinceAfterAging = dateOf(latestChange()) + std::chrono::microseconds(1);
    // File times come from a coarse clock: wait until a change made now lands after `since`.
    const auto probe = home / "clock-probe";
    EXPECT_TRUE(testing::eventually([&] {
      std::ofstream(probe) << "tick";
      return dateOf(changedAt(probe)) >= sinceAfterAging;
    }));
  }

  timespec latestChange() const {
    timespec latest = changedAt(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const timespec time = changedAt(entry.path());
      if (time.tv_sec > latest.tv_sec || (time.tv_sec == latest.tv_sec && time.tv_nsec > latest.tv_nsec)) latest = time;
    }
    return latest;
  }

  Paths plan(std::int64_t maximum = 100, std::optional<Date> since = std::nullopt) const {
    return AgentSleepCatchUpPlanner::changedPaths(&snapshot, {root}, since.value_or(sinceAfterAging), maximum);
  }

  testing::TemporaryFolder home;
  std::string root;
  RootID rootID{"unset"};
  ItemID rootItem{"unset"};
  ItemID docs{"unset"};
  ProviderSnapshot snapshot;
  Date sinceAfterAging;
};

TEST_F(CatchUpTree, AnswersAFullScanWhenThereIsNoUsablePlan) {
  const Date since = sinceAfterAging;
  EXPECT_EQ(AgentSleepCatchUpPlanner::changedPaths(nullptr, {root}, since, 100), std::nullopt);  // no snapshot
  EXPECT_EQ(AgentSleepCatchUpPlanner::changedPaths(&snapshot, {}, since, 100), Paths(std::vector<std::string>{}));
  fs::create_directories(home / "added");  // a root the snapshot never saw
  EXPECT_EQ(AgentSleepCatchUpPlanner::changedPaths(&snapshot, {root, (home / "added").string()}, since, 100),
            std::nullopt);
  // The root is recognised whatever form its path takes.
  EXPECT_EQ(AgentSleepCatchUpPlanner::changedPaths(&snapshot, {root + "/docs/../"}, since, 100),
            Paths(std::vector<std::string>{}));
}

TEST_F(CatchUpTree, ReturnsExactlyTheChangedPathsSorted) {
  EXPECT_EQ(plan(), Paths(std::vector<std::string>{}));  // nothing touched

  std::ofstream(root + "/docs/b.txt", std::ios::app) << "more";  // content only: the folder keeps its times
  EXPECT_EQ(plan(), Paths(std::vector<std::string>{root + "/docs/b.txt"}));

  ageEverything();
  fs::remove(root + "/docs/a.txt");  // gone while asleep: the file and its folder
  EXPECT_EQ(plan(), Paths(std::vector<std::string>{root + "/docs", root + "/docs/a.txt"}));
}

TEST_F(CatchUpTree, TheCapIsExceededOnlyPastTheMaximum) {
  std::ofstream(root + "/docs/a.txt", std::ios::app) << "1";
  std::ofstream(root + "/docs/b.txt", std::ios::app) << "2";
  EXPECT_EQ(plan(2), Paths(std::vector<std::string>{root + "/docs/a.txt", root + "/docs/b.txt"}));
  fs::remove(root + "/docs/a.txt");  // three changed now: the folder too
  EXPECT_EQ(plan(2), std::nullopt);
  EXPECT_EQ(plan(3)->size(), 3u);
}

TEST_F(CatchUpTree, ATimeEqualToSinceCounts) {
  const std::string file = root + "/docs/a.txt";
  // Modification time: set to a whole microsecond ahead of everything else.
  setModified(file, 4'000'000'000, 123'456'000);
  const Date modified = dates::fromWholeSeconds(4'000'000'000) + std::chrono::microseconds(123'456);
  EXPECT_EQ(plan(100, modified), Paths(std::vector<std::string>{file}));
  EXPECT_EQ(plan(100, modified + std::chrono::microseconds(1)), Paths(std::vector<std::string>{}));

  // Status-change time: `since` at the change's microsecond counts, one microsecond later does not.
  setModified(file, 1'000'000'000);
  const Date changed = dateOf(changedAt(file));
  const auto atChange = plan(100, changed);
  ASSERT_TRUE(atChange.has_value());
  EXPECT_TRUE(std::find(atChange->begin(), atChange->end(), file) != atChange->end());
  EXPECT_EQ(plan(100, changed + std::chrono::microseconds(1)), Paths(std::vector<std::string>{}));
}

TEST_F(CatchUpTree, ItemsOutsideALiveChainAreNeverExamined) {
  fs::create_directories(root + "/old/inner");
  add(ItemID("item-old"), rootItem, "old", ItemKind::folder, Date{});  // deleted in the snapshot
  add(ItemID("item-inner"), ItemID("item-old"), "inner", ItemKind::folder);
  add(ItemID("item-orphan"), ItemID("item-missing"), "orphan.txt", ItemKind::file);
  add(ItemID("item-escape"), docs, "..", ItemKind::folder);  // no entry can bear this name
  add(ItemID("item-loop-1"), ItemID("item-loop-2"), "l1", ItemKind::folder);
  add(ItemID("item-loop-2"), ItemID("item-loop-1"), "l2", ItemKind::folder);
  // Their paths would all count as changed (the folders are new, the rest missing); none appears.
  const auto paths = plan();
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::vector<std::string>{root}));  // only the root, whose entries changed
}

TEST_F(CatchUpTree, AVeryDeepChainResolvesToNothingWithoutExhaustingTheStack) {
  ItemID parent = docs;
  for (int depth = 0; depth < AgentSleepCatchUpPlanner::kMaximumDepth + 10; ++depth) {
    parent = add(ItemID("item-deep-" + std::to_string(depth)), parent, "d", ItemKind::folder);
  }
  const auto paths = plan(1'000'000);
  ASSERT_TRUE(paths.has_value());
  // Items past the limit never resolve; none of the chain exists on disk, so whatever resolved
  // counts as changed.
  EXPECT_LE(paths->size(), static_cast<std::size_t>(AgentSleepCatchUpPlanner::kMaximumDepth));
}

}  // namespace agent_sleep_catch_up_planner_test
}  // namespace kestrova
