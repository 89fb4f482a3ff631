#pragma once

#include <string_view>

#include "platform/json/JsonValue.h"

namespace kestrova {

// Reads one JSON document (RFC 8259, UTF-8). Throws JsonError(dataCorrupted) with the description
// "The given data was not valid JSON." for anything else: an empty body, trailing bytes, invalid
// UTF-8, or nesting deeper than kMaximumDepth (which keeps hostile input from exhausting the stack
// of later recursive walks).
class JsonParser {
 public:
  static constexpr int kMaximumDepth = 512;
  static JsonValue parse(std::string_view text);
};

}  // namespace kestrova
