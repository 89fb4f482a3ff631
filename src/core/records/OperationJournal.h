#pragma once

#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/records/OperationRecord.h"

namespace kestrova {

// Why OperationJournal::append refused a record. Compared by case and payload; no message text.
class OperationJournalError : public std::exception {
 public:
  struct DuplicateOperation {
    OperationID opID;
    friend bool operator==(const DuplicateOperation&, const DuplicateOperation&) = default;
  };
  struct GenerationRegression {
    ItemID itemID;
    SyncGeneration current;
    SyncGeneration incoming;
    friend bool operator==(const GenerationRegression&, const GenerationRegression&) = default;
  };
  using Case = std::variant<DuplicateOperation, GenerationRegression>;

  static OperationJournalError duplicateOperation(OperationID opID) {
    return OperationJournalError(DuplicateOperation{std::move(opID)});
  }
  static OperationJournalError generationRegression(ItemID itemID, SyncGeneration current, SyncGeneration incoming) {
    return OperationJournalError(GenerationRegression{std::move(itemID), current, incoming});
  }

  const Case& error() const { return case_; }
  const char* what() const noexcept override {
    return std::holds_alternative<DuplicateOperation>(case_) ? "duplicateOperation" : "generationRegression";
  }
  friend bool operator==(const OperationJournalError& left, const OperationJournalError& right) {
    return left.case_ == right.case_;
  }

 private:
  explicit OperationJournalError(Case errorCase) : case_(std::move(errorCase)) {}
  Case case_;
};

// Operation records in memory, in the order they were accepted. An operation is accepted once (by
// opID), and an item's generations never go backwards. A plain value: whoever shares one between
// threads guards it.
class OperationJournal {
 public:
  // Throws OperationJournalError and leaves the journal unchanged when the record is refused. The
  // duplicate check comes first; an equal generation is accepted.
  void append(const OperationRecord& record);

  // The newGeneration of the item's last accepted record; nothing (not zero) before the first.
  std::optional<SyncGeneration> latestGeneration(const ItemID& itemID) const;
  const std::vector<OperationRecord>& allOperations() const { return operations_; }

  friend bool operator==(const OperationJournal&, const OperationJournal&) = default;

 private:
  std::vector<OperationRecord> operations_;
  std::unordered_set<OperationID> knownOperations_;
  std::unordered_map<ItemID, SyncGeneration> latestGenerationByItem_;
};

}  // namespace kestrova
