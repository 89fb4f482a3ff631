/*
 * Builds store errors through three factories and one private constructor, which composes the log
 * text once so that what() only returns a finished string.
 */
#include "phone/store/ProviderStoreError.h"

#include <utility>

namespace kestrova {

// The switch reads the members, not the parameters, because message has already been moved from by
// then.
ProviderStoreError::ProviderStoreError(Case errorCase, int code, std::string message, std::int64_t found)
    : case_(errorCase), code_(code), message_(std::move(message)), found_(found) {
  switch (case_) {
    case Case::sqlite: description_ = "sqlite " + std::to_string(code_) + ": " + message_; break;
    case Case::schemaMismatch: description_ = "schemaMismatch " + std::to_string(found_); break;
    case Case::corruptRow: description_ = "corruptRow " + message_; break;
  }
}

ProviderStoreError ProviderStoreError::sqlite(int code, std::string message) {
  return ProviderStoreError(Case::sqlite, code, std::move(message), 0);
}

ProviderStoreError ProviderStoreError::schemaMismatch(std::int64_t found) {
  return ProviderStoreError(Case::schemaMismatch, 0, {}, found);
}

// The table name travels in the message field, so table() and message() return the same string.
ProviderStoreError ProviderStoreError::corruptRow(std::string table) {
  return ProviderStoreError(Case::corruptRow, 0, std::move(table), 0);
}

}  // namespace kestrova
