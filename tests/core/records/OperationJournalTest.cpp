/*
 * Exercises an append-only journal that accepts or refuses operation records. A record is judged
 * by its operation ID against the whole journal and by its generation against the latest one of
 * the same item. Helpers build minimal records and turn a refusal into a returned error, so tests
 * can compare it by value.
 */
#include <gtest/gtest.h>

#include "core/records/OperationJournal.h"

namespace kestrova {
namespace operation_journal_test {

// Builds a record with the fields acceptance looks at; `generation` may be negative, as a decoded
// record from an older writer could be after direct assignment.
OperationRecord op(const char* opID, const char* itemID, std::int64_t generation) {
  OperationRecord record(OperationID(opID), ItemID(itemID), OperationType::modify, SyncGeneration::zero,
                         SyncGeneration::zero, DeviceID("mac"), 0, Bytes{}, dates::fromWholeSeconds(0));
  // The value is assigned after construction because building a SyncGeneration from a negative
  // number ends the process.
  record.newGeneration.value = generation;
  return record;
}

// Returns the error that append threw. If the record is accepted, the failure is recorded and a
// filler error with the ID "none" is returned, so the caller's comparison fails too.
OperationJournalError refusal(OperationJournal& journal, const OperationRecord& record) {
  try {
    journal.append(record);
  } catch (const OperationJournalError& error) {
    return error;
  }
  ADD_FAILURE() << "accepted " << record.opID.rawValue();
  return OperationJournalError::duplicateOperation(OperationID("none"));
}

TEST(OperationJournal, AcceptsEachOperationOnceAndNeverLetsAnItemGoBack) {
  OperationJournal journal;
  EXPECT_EQ(journal.latestGeneration(ItemID("a")), std::nullopt);
  journal.append(op("1", "a", 0));
  EXPECT_EQ(journal.latestGeneration(ItemID("a")), SyncGeneration(0));
  journal.append(op("2", "a", 1));
  journal.append(op("3", "a", 3));
  // A repeated generation is accepted; only a lower one counts as going back.
  journal.append(op("4", "a", 3));
  journal.append(op("5", "b", 1));  // items do not interact

  // Operation IDs are unique across items: "1" was used for item a, so it is refused for b even at
  // a higher generation.
  EXPECT_EQ(refusal(journal, op("1", "b", 9)), OperationJournalError::duplicateOperation(OperationID("1")));
  EXPECT_EQ(refusal(journal, op("6", "a", 2)),
            OperationJournalError::generationRegression(ItemID("a"), SyncGeneration(3), SyncGeneration(2)));
  // A duplicate that also regresses is reported as a duplicate.
  EXPECT_EQ(refusal(journal, op("2", "a", 0)), OperationJournalError::duplicateOperation(OperationID("2")));
  // An item without history is measured against generation 0, so -1 is a regression although
  // latestGeneration has nothing for it.
  EXPECT_EQ(refusal(journal, op("7", "c", -1)).error(),
            OperationJournalError::Case(OperationJournalError::GenerationRegression{ItemID("c"), SyncGeneration(0),
                                                                                    op("7", "c", -1).newGeneration}));
  // Refused records leave no trace: five were accepted, and item a is still at 3.
  EXPECT_EQ(journal.allOperations().size(), 5u);
  EXPECT_EQ(journal.latestGeneration(ItemID("a")), SyncGeneration(3));
}

TEST(OperationJournal, EqualityFollowsContentAndOrder) {
  OperationJournal first, second, swapped;
  for (auto* journal : {&first, &second}) {
    journal->append(op("1", "a", 1));
    journal->append(op("2", "b", 1));
  }
  // Same two records in the opposite order; the items are independent, yet the journals must
  // differ.
  swapped.append(op("2", "b", 1));
  swapped.append(op("1", "a", 1));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, swapped);
}

}  // namespace operation_journal_test
}  // namespace kestrova
