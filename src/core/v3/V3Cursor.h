#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The opaque continuation of a paged listing or search, as it travels: 1 to 256 bytes of A-Z, a-z,
// 0-9, "-" and "_" (the base64url alphabet without padding). A V3Cursor always holds a valid text;
// what the text means is the cursor codec's business. JSON form: the raw string.
class V3Cursor {
 public:
  static constexpr std::size_t maxLength = 256;

  static bool isValid(std::string_view rawValue);
  // The cursor for `rawValue`, or nothing when isValid refuses it.
  static std::optional<V3Cursor> fromRawValue(std::string rawValue);

  const std::string& rawValue() const { return rawValue_; }
  friend bool operator==(const V3Cursor&, const V3Cursor&) = default;

 private:
  explicit V3Cursor(std::string rawValue) : rawValue_(std::move(rawValue)) {}
  std::string rawValue_;
};

JsonValue encodeJson(const V3Cursor& cursor, const JsonFormat& format);
// A non-string fails as a JsonError (so a request says protocolUnsupported); a string that isValid
// refuses raises V3WireFormatError(malformedCursor), which request decoding turns into cursorInvalid.
V3Cursor decodeJson(const JsonReader& reader, JsonTag<V3Cursor>);

}  // namespace kestrova
