/*
 * Sums the counts of several reconcile calls into one report and renders a report as a single line
 * of text.
 */
#include "agent/index/IndexBatchReport.h"

namespace kestrova {

// Equality is defaulted and picks up a new field by itself, but this sum and description() name
// each field by hand, so a field left out here is lost from totals.
IndexBatchReport& IndexBatchReport::operator+=(const IndexBatchReport& other) {
  foldersListed += other.foldersListed;
  recordsWritten += other.recordsWritten;
  foldedFolders += other.foldedFolders;
  created += other.created;
  updated += other.updated;
  moved += other.moved;
  deleted += other.deleted;
  droppedEvents += other.droppedEvents;
  verificationNeeded = verificationNeeded || other.verificationNeeded;
  transactions += other.transactions;
  return *this;
}

std::string IndexBatchReport::description() const {
  const auto field = [](const char* name, int value) { return std::string(name) + ": " + std::to_string(value); };
  // verificationNeeded is spelled out because field() takes an int and would print it as 1 or 0.
  return "IndexBatchReport(" + field("foldersListed", foldersListed) + ", " + field("recordsWritten", recordsWritten) +
         ", " + field("foldedFolders", foldedFolders) + ", " + field("created", created) + ", " +
         field("updated", updated) + ", " + field("moved", moved) + ", " + field("deleted", deleted) + ", " +
         field("droppedEvents", droppedEvents) + ", verificationNeeded: " + (verificationNeeded ? "true" : "false") +
         ", " + field("transactions", transactions) + ")";
}

}  // namespace kestrova
