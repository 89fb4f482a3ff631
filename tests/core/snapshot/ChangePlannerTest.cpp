/*
 * Checks how two item lists become journal operations and how a journal position is printed and
 * parsed. ProviderSnapshotChangePlanner::plan() compares a previous list with a current one and
 * numbers the resulting operations from a given sequence, while restate() compares uncommitted
 * journal lines with the document on disk and yields the operations that bring a reader back to
 * it. The tests fix the order of operations, what counts as a change, how generations advance and
 * that a requested stop ends the plan with an exception. The anchor test covers the epoch:sequence
 * text.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "JournalTestSupport.h"
#include "core/snapshot/ProviderSnapshotChangeAnchor.h"
#include "core/snapshot/ProviderSnapshotChangePlanner.h"
#include "core/snapshot/ProviderSnapshotExportError.h"

namespace kestrova {
namespace change_planner_test {

using journal_test::at;

// Two items built with the same arguments are equal in everything the planner compares, so a test
// changes just the field it is about.
ProviderItemSnapshot item(const std::string& id, const std::string& parent, const std::string& name,
                          std::optional<std::string> hash = "h", std::int64_t generation = 1) {
  return ProviderItemSnapshot{ItemID(id),  ItemID(parent), RootID("root"), name, ItemKind::file, 5, at(100),
                              std::move(hash), std::nullopt, SyncGeneration(generation), std::nullopt, SyncState::synced};
}

std::vector<std::pair<OperationType, std::string>> summary(const std::vector<ProviderSnapshotSyncOperation>& plan) {
  std::vector<std::pair<OperationType, std::string>> result;
  for (const auto& operation : plan) result.emplace_back(operation.type, operation.itemID.rawValue());
  return result;
}

TEST(ChangePlanner, OrdersByTypeThenItemIDAndNumbersFromTheStart) {
  // "mov" changes both parent and name and must come out as one move, not a move and a rename.
  // "keep" is the same on both sides and must leave no operation.
  const std::vector previous{item("keep", "p", "keep"), item("edit", "p", "edit", "old"), item("ren", "p", "a"),
                             item("mov", "p", "m"),     item("gone-b", "p", "b"),         item("gone-a", "p", "c")};
  std::vector current{item("new-2", "p", "n2"), item("keep", "p", "keep"), item("edit", "p", "edit", "new"),
                      item("ren", "p", "b"),    item("mov", "q", "m2"),    item("new-1", "p", "n1")};
  const auto plan = ProviderSnapshotChangePlanner::plan(previous, current, 41, at(500));
  using T = OperationType;
  // Types come in the order delete, create, move, rename, modify, and item IDs are sorted within a
  // type, whatever the order of the input lists. The seven operations take sequences 41 to 47.
  const std::vector<std::pair<T, std::string>> expected{{T::delete_, "gone-a"}, {T::delete_, "gone-b"}, {T::create, "new-1"},
                                                        {T::create, "new-2"},   {T::move, "mov"},        {T::rename, "ren"},
                                                        {T::modify, "edit"}};
  EXPECT_EQ(summary(plan), expected);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    EXPECT_EQ(plan[k].sequence, 41 + static_cast<std::int64_t>(k));
    EXPECT_EQ(plan[k].createdAt, at(500));
  }
  EXPECT_EQ(plan[6].previousContentHash, "old");
  EXPECT_EQ(plan[6].contentHash, "new");
  // A created item has no earlier generation to build on, so its base is 0.
  EXPECT_EQ(plan[2].baseGeneration, SyncGeneration(0));
  EXPECT_EQ(plan[4].parentID, ItemID("q")) << "a move carries the new parent and name";
  EXPECT_EQ(plan[4].name, "m2");
  EXPECT_EQ(plan[0].newGeneration, SyncGeneration(2)) << "a delete advances the previous generation";
  EXPECT_TRUE(ProviderSnapshotChangePlanner::plan(previous, previous, 1, at(0)).empty());
}

TEST(ChangePlanner, WhatCountsAsAChange) {
  struct Case { const char* what; ProviderItemSnapshot before; ProviderItemSnapshot after; std::optional<OperationType> expected; };
  // No hash on either side, so the modification time is the one thing that can tell these versions
  // apart.
  auto unhashed = item("f", "p", "f", std::nullopt);
  auto sameSecond = unhashed;
  // Times are compared by whole second, not by distance: 100.2 and 100.9 are the same second and
  // no change, while 101.1 falls into the next one and is a modify.
  unhashed.modifiedAt = at(100) + std::chrono::milliseconds(200);
  sameSecond.modifiedAt = at(100) + std::chrono::milliseconds(900);
  auto nextSecond = unhashed;
  nextSecond.modifiedAt = at(101) + std::chrono::milliseconds(100);
  auto folder = item("d", "p", "d", std::nullopt);
  folder.kind = ItemKind::folder;
  // A folder's time alone is no change, however far it moves, but its sync state is.
  auto touchedFolder = folder;
  touchedFolder.modifiedAt = at(9999);
  auto blockedFolder = folder;
  blockedFolder.syncState = SyncState::blocked;
  auto tombstone = item("t", "p", "t");
  tombstone.deletedAt = at(50);
  const auto revived = item("t", "p", "t");
  // Each pair gives at most one operation. The NFD case holds the same accented letter once as a
  // single code point and once as a letter plus combining accent, and names that differ only in
  // that are equal. A rename takes precedence over new content. An item that returns from a
  // tombstone is a modify, not a create, since its ID was already listed.
  const Case cases[] = {
      {"same second", unhashed, sameSecond, std::nullopt},
      {"next second", unhashed, nextSecond, OperationType::modify},
      {"folder time", folder, touchedFolder, std::nullopt},
      {"folder state", folder, blockedFolder, OperationType::modify},
      {"NFD name", item("n", "p", "\xC3\xA9"), item("n", "p", "e\xCC\x81"), std::nullopt},
      {"rename with new content", item("r", "p", "a", "1"), item("r", "p", "b", "2"), OperationType::rename},
      {"tombstone revived", tombstone, revived, OperationType::modify},
      {"live item now a tombstone", revived, tombstone, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto plan = ProviderSnapshotChangePlanner::plan({c.before}, {c.after}, 1, at(0));
    if (!c.expected) {
      EXPECT_TRUE(plan.empty()) << c.what;
    } else {
      // Must be an ASSERT: with an empty plan the next line would read past the end.
      ASSERT_EQ(plan.size(), 1u) << c.what;
      EXPECT_EQ(plan[0].type, *c.expected) << c.what;
    }
  }
  EXPECT_TRUE(ProviderSnapshotChangePlanner::plan({tombstone}, {}, 1, at(0)).empty()) << "a vanished tombstone is no delete";
}

TEST(ChangePlanner, GenerationsAndDamagedItems) {
  // The hash differs in both calls, so exactly one modify is planned and at(0) is its operation;
  // at() throws if there is none.
  const auto step = [](std::int64_t before, std::int64_t after) {
    auto plan = ProviderSnapshotChangePlanner::plan({item("g", "p", "a", "1", before)}, {item("g", "p", "a", "2", after)}, 1, at(0));
    return plan.at(0).newGeneration.value;
  };
  // The new generation has to rise above the old one. From 3 to 7 the scanned value already does
  // and is kept; from 9 to 2 it does not, so the result is 9 + 1 = 10.
  EXPECT_EQ(step(3, 7), 7);
  EXPECT_EQ(step(9, 2), 10);

  auto nameless = item("x", "p", "");
  auto negative = item("y", "p", "y");
  negative.size = -1;
  // An item with no name or a negative size is skipped without using up a number, so "z" still
  // gets sequence 1.
  const auto plan = ProviderSnapshotChangePlanner::plan({}, {nameless, negative, item("z", "p", "z")}, 1, at(0));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].itemID, ItemID("z"));
  EXPECT_EQ(plan[0].sequence, 1);
}

TEST(ChangePlanner, ARequestedStopEndsThePlanWithTheExportsStop) {
  std::vector<ProviderItemSnapshot> scanned;
  for (int k = 0; k < 10000; ++k) scanned.push_back(item("i" + std::to_string(k), "p", "n" + std::to_string(k)));
  std::stop_source stopping;
  // A token that has not been stopped changes nothing: all 10,000 creates are planned.
  EXPECT_EQ(ProviderSnapshotChangePlanner::plan({}, scanned, 1, at(0), stopping.get_token()).size(), scanned.size());

  stopping.request_stop();
  std::vector<ProviderItemSnapshot> firstScan;
  // The stop must be noticed on both roads: with an empty previous list, where everything is a
  // create, and with two equal lists, where there is nothing to plan.
  for (const auto* previous : {&firstScan, &scanned}) {
    try {
      ProviderSnapshotChangePlanner::plan(*previous, scanned, 1, at(0), stopping.get_token());
      ADD_FAILURE() << "a stopped plan returned";
    } catch (const ProviderSnapshotExportError& error) {
      EXPECT_EQ(error, ProviderSnapshotExportError::stopped());
    }
  }
}

TEST(ChangeAnchor, PrintsAndParses) {
  const ProviderSnapshotChangeAnchor unjournaled{"0-unjournaled", 0};
  EXPECT_EQ(unjournaled.serialized(), "0-unjournaled:0");
  EXPECT_EQ(ProviderSnapshotChangeAnchor::parse("0-unjournaled:0"), unjournaled);
  // The sequence is read as a number, so leading zeros are accepted but not printed again.
  EXPECT_EQ(ProviderSnapshotChangeAnchor::parse("3-00ff:007")->serialized(), "3-00ff:7");
  EXPECT_EQ(ProviderSnapshotChangeAnchor::parse("12:5"), (ProviderSnapshotChangeAnchor{"12", 5}));
  EXPECT_EQ(ProviderSnapshotChangeAnchor::parse(std::string(128, 'a') + ":1")->journalEpoch.size(), 128u);
  EXPECT_EQ(ProviderSnapshotChangeAnchor::parse("9223372036854775807:9223372036854775807")->sequence, INT64_MAX);

  // The epoch may not be empty or hold a colon, space, underscore, dot or non-ASCII letter. The
  // sequence is digits only, without a sign, and may not pass 9223372036854775807, so the value
  // one above it is refused. 128 characters are the longest epoch.
  const char* refused[] = {":5", "e:", "e5", "a:b:5", "a b:5", "a_b:5", "a.b:5", "\xC3\xA9:5", "e:+5", "e:-5",
                           "e:99999999999999999999", "e:9223372036854775808", "snapshot-1-1714558830.0-3"};
  for (const char* text : refused) EXPECT_FALSE(ProviderSnapshotChangeAnchor::parse(text)) << text;
  EXPECT_FALSE(ProviderSnapshotChangeAnchor::parse(std::string(129, 'a') + ":1"));

  const std::hash<ProviderSnapshotChangeAnchor> hash;
  EXPECT_EQ(hash({"e", 1}), hash({"e", 1}));
  // Unequal anchors are compared directly and not by hash, because two different values may share
  // one.
  EXPECT_NE((ProviderSnapshotChangeAnchor{"e", 1}), (ProviderSnapshotChangeAnchor{"e", 2}));
}


TEST(ChangePlanner, RestatesWhatAnUnfinishedExportClaimedAgainstTheDocumentOnDisk) {
  using T = OperationType;
  ProviderSnapshot onDisk;
  onDisk.items = {item("kept", "p", "kept"), item("back", "p", "back"), item("stale", "p", "stale", "disk"),
                  item("same", "p", "same")};
  // What the journal's uncommitted lines said, as the planner would have written them.
  const auto claim = [](const ProviderItemSnapshot& claimed, T type) {
    // All claims carry sequence 7, so which line of an item is the last is decided by its place in
    // the list.
    return ProviderSnapshotSyncOperation{7, claimed.itemID, claimed.rootID, claimed.parentID, claimed.name,
                                         claimed.kind, type, SyncGeneration(0), claimed.generation,
                                         std::nullopt, claimed.contentHash, claimed.size, claimed.modifiedAt, at(1)};
  };
  const std::vector<ProviderSnapshotSyncOperation> uncommitted{
      claim(item("phantom", "p", "phantom"), T::create),  // never reached the disk: deleted again
      claim(item("back", "p", "back"), T::delete_),       // still on disk: created again
      claim(item("stale", "p", "stale", "scan"), T::modify),  // disk differs: modified back
      claim(item("same", "p", "same"), T::modify),        // agrees already: nothing
      claim(item("gone", "p", "gone"), T::delete_),       // gone either way: nothing
      claim(item("phantom", "p", "phantom-2"), T::rename),  // the last line per item counts
  };
  const auto restated = ProviderSnapshotChangePlanner::restate(uncommitted, onDisk, 20, at(9));
  // Operations follow the order in which items first appear among the claims. Without a document
  // this shows clearly: "stale" comes before "same", which sorting by ID would turn round. Claimed
  // deletions drop out there, since nothing is left to withdraw.
  const std::vector<std::pair<T, std::string>> expected{{T::delete_, "phantom"}, {T::create, "back"}, {T::modify, "stale"}};
  EXPECT_EQ(summary(restated), expected);
  ASSERT_EQ(restated.size(), 3u);
  // The delete takes its name from the last claim, since "phantom" is not in the document at all.
  EXPECT_EQ(restated[0].name, "phantom-2");
  // The disk is the truth here: the modify carries the document's hash and not the "scan" the
  // journal claimed.
  EXPECT_EQ(restated[2].contentHash, "disk");
  for (std::size_t k = 0; k < restated.size(); ++k) EXPECT_EQ(restated[k].sequence, 20 + static_cast<std::int64_t>(k));

  // Without a document every live claim is withdrawn.
  EXPECT_EQ(summary(ProviderSnapshotChangePlanner::restate(uncommitted, std::nullopt, 1, at(9))),
            (std::vector<std::pair<T, std::string>>{{T::delete_, "phantom"}, {T::delete_, "stale"}, {T::delete_, "same"}}));
}

}  // namespace change_planner_test
}  // namespace kestrova
