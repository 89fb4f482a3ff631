#pragma once

#include <string>
#include <string_view>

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

  // Appends `value` to `out` exactly as write() lays it out when the value sits `depth` levels deep
  // in a larger document (pretty: its inner lines are indented for that depth; the first line gets
  // no indent of its own). Lets a large document be written part by part into one buffer, so the
  // whole of it never exists as a tree.
  static void append(std::string& out, const JsonValue& value, const JsonFormat& format, int depth = 0);
  // Appends one string value (or member key), quoted and escaped as write() does.
  static void appendString(std::string& out, std::string_view text, const JsonFormat& format);
};

}  // namespace kestrova
