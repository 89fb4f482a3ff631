#pragma once

#include <exception>
#include <string>

namespace kestrova {

// Why a legacy import stopped. Equal when the case and the file name are equal. No message text
// of its own: what() spells the case and file out for logs ("malformed provider-snapshot.json").
class LegacySnapshotImportError : public std::exception {
 public:
  enum class Case {
    malformed,      // the file is not the document the import expects at this point
    valueTooLarge,  // one value to be kept in memory is above the 4 MiB limit
    interrupted,    // the import stopped on purpose after the item batches it was asked to write
  };

  static LegacySnapshotImportError malformed(std::string file);
  static LegacySnapshotImportError valueTooLarge(std::string file);
  static LegacySnapshotImportError interrupted();

  Case errorCase() const { return case_; }
  // Empty for interrupted.
  const std::string& file() const { return file_; }
  // malformed or valueTooLarge: what makes the import give up on the legacy files.
  bool isUnreadableInput() const { return case_ != Case::interrupted; }

  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const LegacySnapshotImportError& left, const LegacySnapshotImportError& right) {
    return left.case_ == right.case_ && left.file_ == right.file_;
  }

 private:
  LegacySnapshotImportError(Case errorCase, std::string file);

  Case case_;
  std::string file_;
  std::string description_;
};

}  // namespace kestrova
