#pragma once

#include <exception>
#include <string>

namespace kestrova {

// Why a record read back from the record database could not become a payload. The text form
// (what()) names the case and its values: "missingRequiredField(trustState)".
class CloudKitRuntimeAdapterError : public std::exception {
 public:
  enum class Case {
    unsupportedRecordType,  // value: the record's type text
    unsupportedFieldValue,  // values: the field, and a text naming the value's type
    missingAssetFile,       // value: the field
    missingRequiredField,   // value: the field
  };

  static CloudKitRuntimeAdapterError unsupportedRecordType(std::string typeText);
  static CloudKitRuntimeAdapterError unsupportedFieldValue(std::string field, std::string valueDescription);
  static CloudKitRuntimeAdapterError missingAssetFile(std::string field);
  static CloudKitRuntimeAdapterError missingRequiredField(std::string field);

  Case errorCase() const { return case_; }
  // The record type text, or the field name.
  const std::string& value() const { return value_; }
  const std::string& valueDescription() const { return valueDescription_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const CloudKitRuntimeAdapterError& left, const CloudKitRuntimeAdapterError& right) {
    return left.case_ == right.case_ && left.value_ == right.value_ &&
           left.valueDescription_ == right.valueDescription_;
  }

 private:
  CloudKitRuntimeAdapterError(Case errorCase, std::string value, std::string valueDescription);

  Case case_;
  std::string value_;
  std::string valueDescription_;
  std::string description_;
};

}  // namespace kestrova
