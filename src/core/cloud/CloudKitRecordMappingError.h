#pragma once

#include <exception>
#include <string>

#include "core/cloud/CloudKitSchema.h"

namespace kestrova {

// Why a record payload could not be read as a sync record. The text form (what()) names the case
// and its values: "missingField(parentID)", "wrongRecordType(expected: Root, actual: Device)".
class CloudKitRecordMappingError : public std::exception {
 public:
  enum class Case {
    wrongRecordType,    // the payload is of another record type
    missingField,       // no member of that name, not even a null one
    wrongFieldType,     // a value of another kind, or a text outside an enumeration
    invalidFieldValue,  // a value of the right kind that breaks the record's rules (an empty
                        // identifier, a negative generation or size, a key version below 1, ...)
  };

  static CloudKitRecordMappingError wrongRecordType(CloudKitSchema::RecordType expected,
                                                    CloudKitSchema::RecordType actual);
  static CloudKitRecordMappingError missingField(std::string field);
  static CloudKitRecordMappingError wrongFieldType(std::string field);
  static CloudKitRecordMappingError invalidFieldValue(std::string field);

  Case errorCase() const { return case_; }
  // wrongRecordType only.
  CloudKitSchema::RecordType expected() const { return expected_; }
  CloudKitSchema::RecordType actual() const { return actual_; }
  // The other cases.
  const std::string& field() const { return field_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const CloudKitRecordMappingError& left, const CloudKitRecordMappingError& right) {
    return left.case_ == right.case_ && left.expected_ == right.expected_ && left.actual_ == right.actual_ &&
           left.field_ == right.field_;
  }

 private:
  CloudKitRecordMappingError(Case errorCase, CloudKitSchema::RecordType expected, CloudKitSchema::RecordType actual,
                             std::string field);

  Case case_;
  CloudKitSchema::RecordType expected_;
  CloudKitSchema::RecordType actual_;
  std::string field_;
  std::string description_;
};

}  // namespace kestrova
