#pragma once

#include <string>

#include "platform/json/JsonFormat.h"
#include "platform/json/JsonValue.h"

namespace kestrova {

// Writes a JsonValue as UTF-8 text in the layout of `format`:
// - compact: no white space at all;
// - pretty: two-space indent, one member or element a line, "key" : value; empty containers as {}
//   and [];
// - strings escape '"', '\', control characters (\b \f \n \r \t or \u00XX) and, when asked, "/";
//   other characters are written as they are;
// - numbers in their shortest round-trip form. Throws JsonError(invalidValue) for NaN or infinity.
class JsonWriter {
 public:
  static std::string write(const JsonValue& value, const JsonFormat& format);
};

}  // namespace kestrova
