/*
 * Appends operation records to a list and keeps two indexes beside it, the known opIDs and each
 * item's latest generation. Both checks run before anything changes, and the three containers must
 * then change together.
 */
#include "core/records/OperationJournal.h"

namespace kestrova {

void OperationJournal::append(const OperationRecord& record) {
  if (knownOperations_.contains(record.opID)) throw OperationJournalError::duplicateOperation(record.opID);
  const auto latest = latestGenerationByItem_.find(record.itemID);
  // An item not seen before counts as zero, so its first record passes with newGeneration 0 or
  // higher.
  const SyncGeneration current = latest == latestGenerationByItem_.end() ? SyncGeneration::zero : latest->second;
  if (record.newGeneration < current) {
    throw OperationJournalError::generationRegression(record.itemID, current, record.newGeneration);
  }
  operations_.push_back(record);
  knownOperations_.insert(record.opID);
  latestGenerationByItem_.insert_or_assign(record.itemID, record.newGeneration);
}

std::optional<SyncGeneration> OperationJournal::latestGeneration(const ItemID& itemID) const {
  const auto found = latestGenerationByItem_.find(itemID);
  if (found == latestGenerationByItem_.end()) return std::nullopt;
  return found->second;
}

}  // namespace kestrova
