#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoding/Bytes.h"
#include "platform/json/JsonFormat.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// Writers of the plain types; a type T is writable when `encodeJson(const T&, const JsonFormat&)`
// exists (found by argument-dependent lookup through JsonFormat, so it may live beside T).
JsonValue encodeJson(const std::string& text, const JsonFormat& format);
JsonValue encodeJson(const char* text, const JsonFormat& format);
JsonValue encodeJson(bool value, const JsonFormat& format);
JsonValue encodeJson(double value, const JsonFormat& format);
JsonValue encodeJson(Date date, const JsonFormat& format);           // per format.dates
JsonValue encodeJson(const Bytes& bytes, const JsonFormat& format);  // standard base64
JsonValue encodeJson(const JsonValue& value, const JsonFormat& format);

template <std::integral Integer>
  requires(!std::same_as<Integer, bool>)
JsonValue encodeJson(Integer value, const JsonFormat&) {
  if constexpr (std::is_signed_v<Integer>) {
    return JsonValue::integer(static_cast<std::int64_t>(value));
  } else {
    return JsonValue::unsignedInteger(static_cast<std::uint64_t>(value));
  }
}

template <class T>
JsonValue encodeJson(const std::vector<T>& elements, const JsonFormat& format) {
  JsonValue::Array array;
  array.reserve(elements.size());
  for (const auto& element : elements) array.push_back(encodeJson(element, format));
  return JsonValue::array(std::move(array));
}

// Builds one JSON object member by member. Optional members are left out when absent, never
// written as null.
class JsonObjectBuilder {
 public:
  explicit JsonObjectBuilder(const JsonFormat& format) : format_(format) {}

  template <class T>
  JsonObjectBuilder& add(std::string key, const T& value) {
    members_.push_back(JsonMember{std::move(key), encodeJson(value, format_)});
    return *this;
  }
  template <class T>
  JsonObjectBuilder& addIfPresent(std::string key, const std::optional<T>& value) {
    if (value) add(std::move(key), *value);
    return *this;
  }

  const JsonFormat& format() const { return format_; }
  JsonValue build() { return JsonValue::object(std::move(members_)); }

 private:
  const JsonFormat& format_;
  JsonValue::Object members_;
};

}  // namespace kestrova
