/*
 * Tests the numbered journal of item changes kept by the local index: appending, paging, trimming
 * and reading stored kinds. Each appended change gets the next sequence number, and a reader
 * passes the last number it has seen to get what follows. Trimming raises a floor, the lowest
 * position that can still be read from. Where the stored rows matter, a test works on a StoreFile
 * and reads or edits the tables beside the index.
 */
#include <gtest/gtest.h>

#include <limits>

#include "phone/store/ProviderStoreTestSupport.h"

namespace kestrova {
namespace provider_change_journal_test {

using testing::idsOf;
using testing::StoreFile;
using Kind = ProviderFPChange::Kind;

std::vector<std::int64_t> seqsOf(const std::vector<ProviderFPChange>& changes) {
  std::vector<std::int64_t> seqs;
  for (const auto& change : changes) seqs.push_back(change.seq);
  return seqs;
}

// Odd numbers are updated and even ones deleted, so entries(3) gives updated, deleted, updated.
// Every call starts again at item-1.
std::vector<std::pair<ItemID, Kind>> entries(int count) {
  std::vector<std::pair<ItemID, Kind>> list;
  for (int number = 1; number <= count; ++number) {
    list.emplace_back(ItemID("item-" + std::to_string(number)), number % 2 ? Kind::updated : Kind::deleted);
  }
  return list;
}

TEST(ProviderChangeJournal, PositionsAreContiguousAndPagesSayWhetherMoreFollow) {
  auto index = SQLiteProviderLocalIndex::inMemory(40);
  const auto appended = index->appendFPChanges(entries(7));
  EXPECT_EQ(seqsOf(appended), (std::vector<std::int64_t>{41, 42, 43, 44, 45, 46, 47}));
  EXPECT_EQ(index->fpSequence(), 47);

  const auto first = index->fpChanges(40, 3);
  EXPECT_EQ(first.changes, std::vector<ProviderFPChange>(appended.begin(), appended.begin() + 3));
  EXPECT_TRUE(first.moreComing);
  const auto rest = index->fpChanges(43, 10);
  EXPECT_EQ(rest.changes, std::vector<ProviderFPChange>(appended.begin() + 3, appended.end()));
  EXPECT_FALSE(rest.moreComing);

  // The journal holds 41 to 47. After 46 a limit of 0 returns nothing, yet 47 still follows, so
  // moreComing is true; after 47 it is false. A negative limit acts like 0, and the largest limit
  // returns all 7 rows.
  const struct {
    std::int64_t after;
    std::int64_t limit;
    std::size_t count;
    bool moreComing;
  } cases[] = {
      {47, 10, 0, false},
      {46, 0, 0, true},
      {47, 0, 0, false},
      {40, -5, 0, true},
      {44, 3, 3, false},
      {40, std::numeric_limits<std::int64_t>::max(), 7, false},
  };
  for (const auto& c : cases) {
    const auto page = index->fpChanges(c.after, c.limit);
    EXPECT_EQ(page.changes.size(), c.count) << c.after << " " << c.limit;
    EXPECT_EQ(page.moreComing, c.moreComing) << c.after << " " << c.limit;
  }
  EXPECT_TRUE(index->appendFPChanges({}).empty());
  EXPECT_EQ(index->fpSequence(), 47);
}

TEST(ProviderChangeJournal, TrimmingKeepsTheRetainedRowsAndRaisesTheFloor) {
  StoreFile file;
  auto index = file.open(100);
  // The first five changes, 101 to 105, just fit, so the floor stays at 100. The sixth, 106,
  // pushes out 101, and the floor becomes the number of the last row dropped.
  index->setFPRetention(5);
  index->appendFPChanges(entries(5));
  EXPECT_EQ(index->fpFloor(), 100);
  index->appendFPChanges(entries(1));
  EXPECT_EQ(index->fpFloor(), 101);
  EXPECT_EQ(file.raw().column("SELECT seq FROM fp_changes ORDER BY seq"),
            (std::vector<std::string>{"102", "103", "104", "105", "106"}));
  EXPECT_EQ(file.raw().value("SELECT value FROM meta WHERE key = 'fp_floor'"), "101");

  // A reader at 100 has not seen 101, which is gone, so it gets an error instead of a page with a
  // silent gap. Position 101 itself still works.
  EXPECT_THROW(index->fpChanges(100, 10), ProviderLocalIndexError);
  try {
    index->fpChanges(100, 10);
  } catch (const ProviderLocalIndexError& error) {
    EXPECT_EQ(error.errorCase(), ProviderLocalIndexError::Case::fpAnchorExpired);
  }
  EXPECT_EQ(seqsOf(index->fpChanges(101, 10).changes), (std::vector<std::int64_t>{102, 103, 104, 105, 106}));

  // Zero or less still keeps the newest row: the first round appends 107 to 109, leaves 109 and
  // puts the floor at 108.
  for (const std::int64_t retention : {0, -3}) {
    index->setFPRetention(retention);
    index->appendFPChanges(entries(3));
    EXPECT_EQ(file.raw().value("SELECT COUNT(*) FROM fp_changes"), "1") << retention;
    EXPECT_EQ(index->fpFloor(), index->fpSequence() - 1) << retention;
  }
  EXPECT_EQ(file.raw().value("PRAGMA integrity_check"), "ok");
}

TEST(ProviderChangeJournal, StoredKindsOtherThanDeletedReadAsUpdated) {
  StoreFile file;
  auto index = file.open();
  // These rows bypass the index, so fp_seq is set by hand and the cached state reloaded before
  // reading.
  file.raw().exec("INSERT INTO fp_changes VALUES(1, 'a', 7), (2, 'b', 1), (3, 'c', 0), (4, 'd', -1)");
  file.raw().exec("UPDATE meta SET value = '4' WHERE key = 'fp_seq'");
  index->reloadCachedState();
  const auto page = index->fpChanges(0, 10);
  std::vector<Kind> kinds;
  for (const auto& change : page.changes) kinds.push_back(change.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::updated, Kind::deleted, Kind::updated, Kind::updated}));
  EXPECT_EQ(idsOf(page.changes), (std::vector<std::string>{"a", "b", "c", "d"}));

  // Row 5 is one the store refuses to read. A page of one after 3 ends at row 4 and succeeds
  // although row 5 follows; the page after 4 reaches it and throws.
  file.raw().exec("INSERT INTO fp_changes VALUES(5, '', 0)");
  EXPECT_EQ(index->fpChanges(3, 1).changes.size(), 1u);
  EXPECT_THROW(index->fpChanges(4, 1), ProviderStoreError);
}

}  // namespace provider_change_journal_test
}  // namespace kestrova
