/*
 * Composes the message during construction, so what() can hand out a stored string without
 * allocating or throwing. Each factory fills the same two texts, and the case decides what the
 * first one means: a record type or a field name.
 */
#include "core/cloud/CloudKitRuntimeAdapterError.h"

namespace kestrova {

CloudKitRuntimeAdapterError::CloudKitRuntimeAdapterError(Case errorCase, std::string value,
                                                         std::string valueDescription)
    : case_(errorCase), value_(std::move(value)), valueDescription_(std::move(valueDescription)) {
  // Reads the members, because the parameters were moved from above. Only unsupportedFieldValue
  // shows the second text, for example "unsupportedFieldValue(field: size, value: a floating-point
  // number)".
  switch (case_) {
    case Case::unsupportedRecordType: description_ = "unsupportedRecordType(" + value_ + ")"; break;
    case Case::unsupportedFieldValue:
      description_ = "unsupportedFieldValue(field: " + value_ + ", value: " + valueDescription_ + ")";
      break;
    case Case::missingAssetFile: description_ = "missingAssetFile(" + value_ + ")"; break;
    case Case::missingRequiredField: description_ = "missingRequiredField(" + value_ + ")"; break;
  }
}

CloudKitRuntimeAdapterError CloudKitRuntimeAdapterError::unsupportedRecordType(std::string typeText) {
  return {Case::unsupportedRecordType, std::move(typeText), {}};
}

// The one factory that sets a value description; the others leave it empty.
CloudKitRuntimeAdapterError CloudKitRuntimeAdapterError::unsupportedFieldValue(std::string field,
                                                                               std::string valueDescription) {
  return {Case::unsupportedFieldValue, std::move(field), std::move(valueDescription)};
}

CloudKitRuntimeAdapterError CloudKitRuntimeAdapterError::missingAssetFile(std::string field) {
  return {Case::missingAssetFile, std::move(field), {}};
}

CloudKitRuntimeAdapterError CloudKitRuntimeAdapterError::missingRequiredField(std::string field) {
  return {Case::missingRequiredField, std::move(field), {}};
}

}  // namespace kestrova
