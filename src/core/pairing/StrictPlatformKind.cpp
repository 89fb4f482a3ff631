/*
 * Reads a platform name strictly, reporting a text that fromRawValue does not know through the
 * reader.
 */
#include "core/pairing/StrictPlatformKind.h"

namespace kestrova {

PlatformKind decodeStrictPlatformKind(const JsonReader& reader) {
  const std::string text = reader.get<std::string>();
  const auto kind = fromRawValue<PlatformKind>(text);
  // The dereference below relies on corrupted() not returning.
  if (!kind) reader.corrupted("Cannot initialize PlatformKind from invalid String value " + text);
  return *kind;
}

}  // namespace kestrova
