/*
 * Builds the two kinds of Unicode error, pairing each case value with a message composed here, so
 * callers can branch on the case without reading the text.
 */
#include "platform/unicode/UnicodeError.h"

namespace kestrova {

UnicodeError UnicodeError::libraryFailure(std::string_view operation, std::string_view errorName) {
  return UnicodeError(Case::libraryFailure,
                      "Unicode library failure in " + std::string(operation) + ": " + std::string(errorName));
}

UnicodeError UnicodeError::textTooLong(std::size_t byteCount) {
  return UnicodeError(Case::textTooLong, "Text too long for Unicode processing: " + std::to_string(byteCount) + " bytes");
}

}  // namespace kestrova
