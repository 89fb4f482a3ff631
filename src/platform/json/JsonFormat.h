#pragma once

namespace kestrova {

// How dates travel in a document family.
enum class JsonDateStyle {
  iso8601,           // "2024-05-01T12:00:00Z", UTC, whole seconds
  secondsSince2001,  // a JSON number of seconds since 2001-01-01T00:00:00Z, fractions kept
};

// The settings of one document family, named once per family and used both to write and to read.
// Binary data is always standard base64 with padding.
struct JsonFormat {
  JsonDateStyle dates = JsonDateStyle::iso8601;
  bool pretty = false;         // two-space indent, "key" : value
  bool sortedKeys = true;      // byte-wise order of the UTF-8 keys
  bool escapeSlashes = false;  // "/" written as "\/"
  bool fractionOnIntegralDoubles = false;  // 7.0 written as "7.0" instead of "7"
};

}  // namespace kestrova
