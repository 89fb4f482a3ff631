/*
 * Exercises a numbered log of item changes, kept as one JSON file in a folder. Each append loads
 * the stored log, compares the reported IDs with the snapshot, gives new numbers to deletions and
 * then to updates, and writes the file back with the live IDs as the known ones. A full download
 * also infers deletions from known IDs that are no longer live, whereas a merge relies on what was
 * reported. The tests seed or inspect that file directly, so its name and format are part of what
 * they fix.
 */
#include "phone/lan/DirectLanProviderChangeLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_provider_change_log_test {

using testing::TemporaryFolder;
using Kind = DirectLanProviderChangeKind;

// A deleted item stays in the snapshot as a tombstone: the entry is complete and only deletedAt
// marks it as gone.
ProviderItemSnapshot item(const std::string& id, bool deleted = false) {
  return ProviderItemSnapshot{ItemID(id), ItemID("top"), RootID("root"), id + ".txt", ItemKind::file, 1,
                              dates::fromWholeSeconds(1'700'000'000), std::nullopt, std::nullopt, SyncGeneration(1),
                              deleted ? std::optional<Date>(dates::fromWholeSeconds(1'700'000'100)) : std::nullopt,
                              SyncState::synced};
}

ProviderSnapshot snapshotOf(std::vector<ProviderItemSnapshot> items) {
  ProviderSnapshot snapshot;
  snapshot.generatedAt = dates::fromWholeSeconds(1'700'000'000);
  snapshot.items = std::move(items);
  return snapshot;
}

std::vector<ItemID> ids(std::initializer_list<const char*> texts) {
  std::vector<ItemID> out;
  for (const char* text : texts) out.emplace_back(text);
  return out;
}

// Every live item of the snapshot reported as updated, as a full download does.
void logFullDownload(const ProviderSnapshot& snapshot, const std::filesystem::path& folder) {
  std::vector<ItemID> live;
  for (const auto& entry : snapshot.items) {
    if (!entry.deletedAt) live.push_back(entry.itemID);
  }
  // The first flag marks a full download, which lets known IDs absent from the live items count as
  // deleted. The second, off here, asks for older sequence numbers to be expired.
  DirectLanProviderChangeLog::appendProviderChanges(live, {}, snapshot, folder, true, false);
}

using Changes = std::vector<DirectLanProviderLoggedChange>;

// Items are handed over out of order (b, a, c) to show that numbering follows the IDs and not the
// snapshot.
TEST(DirectLanProviderChangeLog, FullDownloadsNumberDeletionsThenUpdatesInIDOrder) {
  TemporaryFolder folder;
  const auto first = snapshotOf({item("b"), item("a"), item("c")});
  logFullDownload(first, folder.path());

  const auto text = WholeFile::read(folder / "provider-changes.json");
  // The field has no value yet, so its key must be left out of the file altogether.
  EXPECT_EQ(text.find("expiredBeforeSequence"), std::string::npos);
  auto log = DirectLanProviderChangeLog::load(folder.path()).value();
  EXPECT_EQ(log.version, 1);
  EXPECT_EQ(log.currentSequence, 3);
  EXPECT_EQ(log.changes, (Changes{{1, Kind::updated, "a"}, {2, Kind::updated, "b"}, {3, Kind::updated, "c"}}));
  EXPECT_EQ(log.knownItemIDs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log.snapshotSyncAnchor, first.syncAnchor());
  // Encoding the loaded log again must give the same bytes, so nothing in the file is lost or
  // reordered by a load.
  EXPECT_EQ(text, Json::encode(log, DirectLanProviderChangeLog::jsonFormat()));

  // b vanished and d appeared; c is a tombstone now, so it counts as gone too.
  const auto second = snapshotOf({item("d"), item("a"), item("c", true)});
  logFullDownload(second, folder.path());
  log = DirectLanProviderChangeLog::load(folder.path()).value();
  // Numbers continue from 3: two inferred deletions take 4 and 5, then the live items a and d take
  // 6 and 7. An item that was there before is logged again because a full download reports every
  // live item as updated.
  EXPECT_EQ(log.currentSequence, 7);
  EXPECT_EQ(log.changes, (Changes{{1, Kind::updated, "a"},
                                  {2, Kind::updated, "b"},
                                  {3, Kind::updated, "c"},
                                  {4, Kind::deleted, "b"},
                                  {5, Kind::deleted, "c"},
                                  {6, Kind::updated, "a"},
                                  {7, Kind::updated, "d"}}));
  EXPECT_EQ(log.knownItemIDs, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(log.snapshotSyncAnchor, second.syncAnchor());
}

TEST(DirectLanProviderChangeLog, MergedPullsLogOnlyWhatIsTrue) {
  struct Case {
    const char* name;
    std::vector<ItemID> updated;
    std::vector<ItemID> deleted;
    bool expires;
    Changes expected;
    std::optional<std::int64_t> expiredBefore;
  };
  // The stored log knows a, b and gone; the snapshot holds a, b (live) and t (a tombstone).
  const Case cases[] = {
      {"a live ID reported deleted is not logged", {}, ids({"a"}), false, {}, std::nullopt},
      {"a tombstone reported updated is not logged", ids({"t"}), {}, false, {}, std::nullopt},
      {"a repeated ID gives two entries", ids({"b", "a", "b"}), {}, false,
       {{1, Kind::updated, "a"}, {2, Kind::updated, "b"}, {3, Kind::updated, "b"}}, std::nullopt},
      {"deletions come first, each once", ids({"a"}), ids({"z", "x", "z"}), false,
       {{1, Kind::deleted, "x"}, {2, Kind::deleted, "z"}, {3, Kind::updated, "a"}}, std::nullopt},
      {"unlisted known items are not deleted on a merge", {}, {}, false, {}, std::nullopt},
      {"expiring with nothing to log still writes", {}, {}, true, {}, 0},
      {"expiring marks the new current sequence", ids({"a"}), {}, true, {{1, Kind::updated, "a"}}, 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TemporaryFolder folder;
    DirectLanProviderChangeLog stored;
    // The ID "gone" is known but not in the snapshot. On a merge it must not be logged as deleted,
    // since a partial report proves nothing about items it leaves out.
    stored.knownItemIDs = {"a", "b", "gone"};
    AtomicFile::write(folder / "provider-changes.json", Json::encode(stored, DirectLanProviderChangeLog::jsonFormat()));
    const auto snapshot = snapshotOf({item("a"), item("b"), item("t", true)});

    DirectLanProviderChangeLog::appendProviderChanges(test.updated, test.deleted, snapshot, folder.path(), false,
                                                      test.expires);

    const auto log = DirectLanProviderChangeLog::load(folder.path()).value();
    EXPECT_EQ(log.changes, test.expected);
    EXPECT_EQ(log.expiredBeforeSequence, test.expiredBefore);
    // The known IDs reveal whether the file was written. A write replaces them with the live ones,
    // so "gone" drops out and the tombstone t is not added; without a write the seeded three
    // remain.
    const bool wrote = !test.expected.empty() || test.expires;
    EXPECT_EQ(log.knownItemIDs, (wrote ? std::vector<std::string>{"a", "b"} : stored.knownItemIDs));
  }
}

TEST(DirectLanProviderChangeLog, WritesNoFileWithNothingToSay) {
  TemporaryFolder folder;
  // A tombstone reported as updated is nothing to log.
  DirectLanProviderChangeLog::appendProviderChanges(ids({"a"}), {}, snapshotOf({item("a", true)}), folder.path(), true,
                                                    false);
  EXPECT_FALSE(std::filesystem::exists(folder / "provider-changes.json"));

  // Expiry is news in itself, so it creates the file even when there are no items, no entries and
  // a sequence of 0.
  DirectLanProviderChangeLog::appendProviderChanges({}, {}, snapshotOf({}), folder.path(), true, true);
  const auto log = DirectLanProviderChangeLog::load(folder.path()).value();
  EXPECT_EQ(log.currentSequence, 0);
  EXPECT_EQ(log.expiredBeforeSequence, 0);
}

TEST(DirectLanProviderChangeLog, KeepsTheNewest2000EntriesWithoutReusingSequences) {
  TemporaryFolder folder;
  DirectLanProviderChangeLog stored;
  stored.version = 7;
  // Unusual values for version and expiry show below that an append carries them over instead of
  // resetting them to defaults.
  stored.expiredBeforeSequence = 12;
  for (std::int64_t sequence = 1; sequence <= 2000; ++sequence) {
    stored.changes.push_back({sequence, Kind::updated, "a"});
  }
  stored.currentSequence = 2000;
  AtomicFile::write(folder / "provider-changes.json", Json::encode(stored, DirectLanProviderChangeLog::jsonFormat()));

  // This makes 2001 entries, one too many, so the oldest is dropped and the log runs from 2 to
  // 2001. The next number comes from currentSequence and not from the entry count, which would
  // repeat 2000 or 2001 after trimming. Trimming leaves the expiry marker at 12.
  DirectLanProviderChangeLog::appendProviderChanges(ids({"a"}), {}, snapshotOf({item("a")}), folder.path(), false, false);

  const auto log = DirectLanProviderChangeLog::load(folder.path()).value();
  ASSERT_EQ(log.changes.size(), 2000u);
  EXPECT_EQ(log.changes.front().sequence, 2);
  EXPECT_EQ(log.changes.back().sequence, 2001);
  EXPECT_EQ(log.currentSequence, 2001);
  EXPECT_EQ(log.expiredBeforeSequence, 12);
  EXPECT_EQ(log.version, 7);
}

// The samples fail at different depths: an unknown kind, a missing currentSequence and text that
// is not JSON. In each case the append must throw before it writes, so the file keeps its exact
// bytes and is not replaced by a fresh log that would restart the numbering.
TEST(DirectLanProviderChangeLog, LeavesADamagedLogAlone) {
  const char* damaged[] = {
      R"({"version":1,"currentSequence":1,"snapshotSyncAnchor":"","knownItemIDs":[],"changes":[{"sequence":1,"kind":"moved","itemID":"a"}]})",
      R"({"version":1,"snapshotSyncAnchor":"","knownItemIDs":[],"changes":[]})",
      "{not json",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    TemporaryFolder folder;
    AtomicFile::write(folder / "provider-changes.json", std::string_view(text));
    EXPECT_THROW(DirectLanProviderChangeLog::appendProviderChanges(ids({"a"}), {}, snapshotOf({item("a")}), folder.path(),
                                                                   true, false),
                 JsonError);
    EXPECT_EQ(WholeFile::read(folder / "provider-changes.json"), text);
  }
}

}  // namespace direct_lan_provider_change_log_test
}  // namespace kestrova
