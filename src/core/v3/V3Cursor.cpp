/*
 * Guards the alphabet and length of cursor text: fromRawValue and the JSON decoder both pass
 * through isValid, and neither looks at what the text means.
 */
#include "core/v3/V3Cursor.h"

#include "core/v3/V3WireFormatError.h"

namespace kestrova {

bool V3Cursor::isValid(std::string_view rawValue) {
  if (rawValue.empty() || rawValue.size() > maxLength) return false;
  for (const char byte : rawValue) {
    // Literal ranges keep the test independent of the locale, and bytes above 0x7F match none of
    // them whether char is signed or not. Padding '=' is refused too.
    const bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                         byte == '-' || byte == '_';
    if (!allowed) return false;
  }
  return true;
}

std::optional<V3Cursor> V3Cursor::fromRawValue(std::string rawValue) {
  if (!isValid(rawValue)) return std::nullopt;
  return V3Cursor(std::move(rawValue));
}

JsonValue encodeJson(const V3Cursor& cursor, const JsonFormat&) { return JsonValue::string(cursor.rawValue()); }

V3Cursor decodeJson(const JsonReader& reader, JsonTag<V3Cursor>) {
  auto cursor = V3Cursor::fromRawValue(reader.get<std::string>());
  if (!cursor) throw V3WireFormatError(V3WireFormatError::Case::malformedCursor);
  return std::move(*cursor);
}

}  // namespace kestrova
