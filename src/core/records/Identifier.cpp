/*
 * Reads identifier text and refuses an empty string before it can break the Identifier
 * constructor's precondition.
 */
#include "core/records/Identifier.h"

namespace kestrova {

std::string decodeNonEmptyIdentifier(const JsonReader& reader, std::string_view typeName) {
  std::string text = reader.get<std::string>();
  if (text.empty()) reader.corrupted(std::string(typeName) + " cannot be empty");
  return text;
}

}  // namespace kestrova
