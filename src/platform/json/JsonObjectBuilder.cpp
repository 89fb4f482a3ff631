/*
 * Turns plain C++ values into JsonValue nodes, one overload per type; only the date overload
 * consults the format.
 */
#include "platform/json/JsonObjectBuilder.h"

#include "platform/encoding/Base64.h"

namespace kestrova {

JsonValue encodeJson(const std::string& text, const JsonFormat&) { return JsonValue::string(text); }

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats building a std::string.
JsonValue encodeJson(const char* text, const JsonFormat&) { return JsonValue::string(text); }

JsonValue encodeJson(bool value, const JsonFormat&) { return JsonValue::boolean(value); }

JsonValue encodeJson(double value, const JsonFormat&) { return JsonValue::number(value); }

JsonValue encodeJson(Date date, const JsonFormat& format) {
  if (format.dates == JsonDateStyle::secondsSince2001) return JsonValue::number(dates::secondsSince2001(date));
  return JsonValue::string(dates::iso8601(date));
}

JsonValue encodeJson(const Bytes& bytes, const JsonFormat&) { return JsonValue::string(Base64::encode(bytes)); }

JsonValue encodeJson(const JsonValue& value, const JsonFormat&) { return value; }

}  // namespace kestrova
