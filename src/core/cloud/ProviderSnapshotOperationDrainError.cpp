/*
 * Builds the two drain errors and the text that what() returns. The factories reach the private
 * constructor and fill what their case uses, leaving the lists empty or the sequence 0 otherwise.
 */
#include "core/cloud/ProviderSnapshotOperationDrainError.h"

namespace kestrova {

ProviderSnapshotOperationDrainError::ProviderSnapshotOperationDrainError(Case errorCase,
                                                                         std::vector<std::string> expected,
                                                                         std::vector<std::string> saved,
                                                                         std::int64_t sequence)
    : case_(errorCase), expected_(std::move(expected)), saved_(std::move(saved)), sequence_(sequence) {
  // Composed now because what() is noexcept and returns a pointer, so the string must already
  // exist and live as long as the error. The members are read here since the parameters have been
  // moved from. The text holds only counts; the names stay available through the accessors.
  if (case_ == Case::partialSave) {
    description_ = "partialSave(expected: " + std::to_string(expected_.size()) +
                   ", saved: " + std::to_string(saved_.size()) + ")";
  } else {
    description_ = "invalidOperation(sequence: " + std::to_string(sequence_) + ")";
  }
}

ProviderSnapshotOperationDrainError ProviderSnapshotOperationDrainError::partialSave(
    std::vector<std::string> expectedRecordNames, std::vector<std::string> savedRecordNames) {
  return {Case::partialSave, std::move(expectedRecordNames), std::move(savedRecordNames), 0};
}

ProviderSnapshotOperationDrainError ProviderSnapshotOperationDrainError::invalidOperation(std::int64_t sequence) {
  return {Case::invalidOperation, {}, {}, sequence};
}

}  // namespace kestrova
