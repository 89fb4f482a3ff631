/*
 * Repairs ill-formed UTF-8 only when the check finds some, and tests for NULL first where absent
 * and empty must differ.
 */
#include "phone/store/ProviderSQLRow.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

std::string ProviderSQLRow::text(int column) const {
  std::string value = row_.text(column);
  if (UnicodeText::isWellFormedUtf8(value)) return value;
  return UnicodeText::wellFormedUtf8(value);
}

std::optional<std::string> ProviderSQLRow::optionalText(int column) const {
  if (row_.isNull(column)) return std::nullopt;
  return text(column);
}

}  // namespace kestrova
