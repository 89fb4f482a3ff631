#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/Bytes.h"
#include "platform/json/JsonError.h"
#include "platform/json/JsonFormat.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// Selects the decoder of a type: a type T is readable when `decodeJson(const JsonReader&,
// JsonTag<T>)` exists (found by argument-dependent lookup, so it may live beside T).
template <class T>
struct JsonTag {};

// A position in a parsed document. Every failure it raises is a JsonError carrying the coding path
// of the position. A reader refers only to the document and the format, which must outlive it; the
// path is worked out from the document when a failure needs it, so success costs nothing.
class JsonReader {
 public:
  JsonReader(const JsonValue& root, const JsonFormat& format) : root_(&root), value_(&root), format_(&format) {}
  // For a part cut out of a larger document: `root` stands at `basePath` there ("items[3]"), and
  // failures name paths below it ("items[3].kind"). `basePath` must outlive the reader too.
  JsonReader(const JsonValue& root, const JsonFormat& format, std::string_view basePath)
      : root_(&root), value_(&root), format_(&format), basePath_(basePath) {}

  const JsonValue& value() const { return *value_; }
  const JsonFormat& format() const { return *format_; }
  bool isNull() const { return value_->isNull(); }
  std::string codingPath() const;

  // Members of an object. The object itself must be present (null: valueNotFound; another type:
  // typeMismatch). `operator[]` requires the key (keyNotFound); `member` gives nothing for a
  // missing key or a null value.
  JsonReader operator[](std::string_view key) const;
  std::optional<JsonReader> member(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Every member, in document order, each with its key on the path.
  std::vector<std::pair<std::string_view, JsonReader>> members() const;

  // Elements of an array (null: valueNotFound; another type: typeMismatch).
  std::vector<JsonReader> elements() const;

  template <class T>
  T get() const {
    return decodeJson(*this, JsonTag<T>{});
  }
  template <class T>
  T decode(std::string_view key) const {
    return (*this)[key].template get<T>();
  }
  // A missing key and a null value both give nothing.
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    const auto found = member(key);
    if (!found) return std::nullopt;
    return found->template get<T>();
  }

  // Raises a failure at this reader's path.
  [[noreturn]] void fail(JsonError::Kind kind, std::string description) const;
  [[noreturn]] void corrupted(std::string description) const { fail(JsonError::Kind::dataCorrupted, std::move(description)); }
  // Checks that the value has `type`, raising valueNotFound for null and typeMismatch otherwise.
  void expect(JsonValue::Type type, const char* expected) const;

 private:
  JsonReader child(const JsonValue& value) const {
    JsonReader reader(*this);
    reader.value_ = &value;
    return reader;
  }

  const JsonValue* root_;
  const JsonValue* value_;
  const JsonFormat* format_;
  std::string_view basePath_;
};

// Readers of the plain types.
std::string decodeJson(const JsonReader& reader, JsonTag<std::string>);
bool decodeJson(const JsonReader& reader, JsonTag<bool>);
double decodeJson(const JsonReader& reader, JsonTag<double>);
Date decodeJson(const JsonReader& reader, JsonTag<Date>);    // per format().dates
Bytes decodeJson(const JsonReader& reader, JsonTag<Bytes>);  // strict standard base64
std::int64_t decodeJsonInteger(const JsonReader& reader, std::int64_t minimum, std::int64_t maximum);
std::uint64_t decodeJsonUnsigned(const JsonReader& reader);

// Integers are read exactly, never through a double: 7.5 and 7.0 are refused, and so is a value
// outside the target type's range.
template <std::integral Integer>
  requires(!std::same_as<Integer, bool>)
Integer decodeJson(const JsonReader& reader, JsonTag<Integer>) {
  if constexpr (std::same_as<Integer, std::uint64_t>) {
    return decodeJsonUnsigned(reader);
  } else {
    static_assert(sizeof(Integer) <= 8 && (std::is_signed_v<Integer> || sizeof(Integer) < 8));
    return static_cast<Integer>(decodeJsonInteger(reader, std::numeric_limits<Integer>::min(),
                                                  static_cast<std::int64_t>(std::numeric_limits<Integer>::max())));
  }
}

template <class T>
std::vector<T> decodeJson(const JsonReader& reader, JsonTag<std::vector<T>>) {
  std::vector<T> out;
  for (const auto& element : reader.elements()) out.push_back(element.template get<T>());
  return out;
}

}  // namespace kestrova
