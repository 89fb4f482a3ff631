#pragma once

#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonStreamWriter.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {

// Whole documents: a value to text and text to a value, in one document family's format.
class Json {
 public:
  template <class T>
  static std::string encode(const T& value, const JsonFormat& format) {
    return JsonWriter::write(encodeJson(value, format), format);
  }

  // Throws JsonError: dataCorrupted for text that is not JSON, or whatever T's reader raises.
  template <class T>
  static T decode(std::string_view text, const JsonFormat& format) {
    const JsonValue root = JsonParser::parse(text);
    return JsonReader(root, format).get<T>();
  }
};

}  // namespace kestrova
