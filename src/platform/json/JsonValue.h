#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova {

struct JsonMember;

// One JSON value as read or about to be written. Objects keep their members in insertion order;
// the writer sorts them when its format asks for sorted keys. Integers keep their exact value:
// every integer token that fits int64 is an integer, larger positive ones up to uint64 are
// unsigned, and only tokens with a fraction or exponent (or beyond uint64) are numbers.
class JsonValue {
 public:
  enum class Type { null, boolean, integer, unsignedInteger, number, string, array, object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue() = default;
  static JsonValue boolean(bool value);
  static JsonValue integer(std::int64_t value);
  static JsonValue unsignedInteger(std::uint64_t value);  // stored as integer when it fits int64
  static JsonValue number(double value);
  static JsonValue string(std::string value);
  static JsonValue array(Array elements = {});
  static JsonValue object(Object members = {});

  Type type() const { return static_cast<Type>(value_.index()); }
  bool isNull() const { return type() == Type::null; }

  // Accessors; each requires the matching type().
  bool asBool() const { return std::get<bool>(value_); }
  std::int64_t asInteger() const { return std::get<std::int64_t>(value_); }
  std::uint64_t asUnsigned() const { return std::get<std::uint64_t>(value_); }
  double asNumber() const { return std::get<double>(value_); }
  const std::string& asString() const { return std::get<std::string>(value_); }
  const Array& asArray() const { return std::get<Array>(value_); }
  Array& asArray() { return std::get<Array>(value_); }
  const Object& asObject() const { return std::get<Object>(value_); }
  Object& asObject() { return std::get<Object>(value_); }

  // For objects: the member named `key`, the last one when a document repeats a key; nullptr when
  // absent or when this is not an object.
  const JsonValue* find(std::string_view key) const;

  // For objects: sets `key`, replacing an existing member of that name.
  void set(std::string key, JsonValue value);

  friend bool operator==(const JsonValue& left, const JsonValue& right);

  // "null", "a boolean", "a number", "a string", "an array", "an object": for error descriptions.
  static const char* describe(Type type);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> value_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

}  // namespace kestrova
