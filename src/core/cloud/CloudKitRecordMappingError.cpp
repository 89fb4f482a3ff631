/*
 * Builds the error and its text once, at construction, so what() only returns a pointer into a
 * stored string and cannot throw. The four factories are the only callers of the private
 * constructor.
 */
#include "core/cloud/CloudKitRecordMappingError.h"

namespace kestrova {

using RecordType = CloudKitSchema::RecordType;

CloudKitRecordMappingError::CloudKitRecordMappingError(Case errorCase, RecordType expected, RecordType actual,
                                                       std::string field)
    : case_(errorCase), expected_(expected), actual_(actual), field_(std::move(field)) {
  // The parameter has been moved from by now, so the texts are built from `field_`.
  switch (case_) {
    case Case::wrongRecordType:
      description_ = "wrongRecordType(expected: " + std::string(rawValue(expected_)) +
                     ", actual: " + std::string(rawValue(actual_)) + ")";
      break;
    case Case::missingField: description_ = "missingField(" + field_ + ")"; break;
    case Case::wrongFieldType: description_ = "wrongFieldType(" + field_ + ")"; break;
    case Case::invalidFieldValue: description_ = "invalidFieldValue(" + field_ + ")"; break;
  }
}

// Leaves the field name empty, since only the two types matter here.
CloudKitRecordMappingError CloudKitRecordMappingError::wrongRecordType(RecordType expected, RecordType actual) {
  return {Case::wrongRecordType, expected, actual, {}};
}

// The device types are fillers here and in the factories below. They are the same every time, so
// two errors compare equal when case and field match.
CloudKitRecordMappingError CloudKitRecordMappingError::missingField(std::string field) {
  return {Case::missingField, RecordType::device, RecordType::device, std::move(field)};
}

CloudKitRecordMappingError CloudKitRecordMappingError::wrongFieldType(std::string field) {
  return {Case::wrongFieldType, RecordType::device, RecordType::device, std::move(field)};
}

CloudKitRecordMappingError CloudKitRecordMappingError::invalidFieldValue(std::string field) {
  return {Case::invalidFieldValue, RecordType::device, RecordType::device, std::move(field)};
}

}  // namespace kestrova
