/*
 * Reads a device platform from JSON, testing for a string first and turning whatever does not
 * match into unknown.
 */
#include "core/records/PlatformKind.h"

namespace kestrova {

PlatformKind decodeJson(const JsonReader& reader, JsonTag<PlatformKind>) {
  if (reader.value().type() != JsonValue::Type::string) return PlatformKind::unknown;
  return fromRawValue<PlatformKind>(reader.value().asString()).value_or(PlatformKind::unknown);
}

}  // namespace kestrova
