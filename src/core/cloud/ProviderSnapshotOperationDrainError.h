#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace kestrova {

// Why the cloud operation drain stopped without moving its checkpoint. Failures of the files, the
// journal or the record store reach the caller as their own errors.
class ProviderSnapshotOperationDrainError : public std::exception {
 public:
  enum class Case {
    partialSave,       // the store confirmed other record names than those sent
    invalidOperation,  // a journal operation no record can hold (a negative sequence, a lowered generation)
  };

  // Both lists sorted ascending by the caller.
  static ProviderSnapshotOperationDrainError partialSave(std::vector<std::string> expectedRecordNames,
                                                         std::vector<std::string> savedRecordNames);
  static ProviderSnapshotOperationDrainError invalidOperation(std::int64_t sequence);

  Case errorCase() const { return case_; }
  const std::vector<std::string>& expectedRecordNames() const { return expected_; }
  const std::vector<std::string>& savedRecordNames() const { return saved_; }
  std::int64_t sequence() const { return sequence_; }
  // "partialSave(expected: 2, saved: 1)", "invalidOperation(sequence: 7)".
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ProviderSnapshotOperationDrainError& left,
                         const ProviderSnapshotOperationDrainError& right) {
    return left.case_ == right.case_ && left.expected_ == right.expected_ && left.saved_ == right.saved_ &&
           left.sequence_ == right.sequence_;
  }

 private:
  ProviderSnapshotOperationDrainError(Case errorCase, std::vector<std::string> expected,
                                      std::vector<std::string> saved, std::int64_t sequence);

  Case case_;
  std::vector<std::string> expected_;
  std::vector<std::string> saved_;
  std::int64_t sequence_;
  std::string description_;
};

}  // namespace kestrova
