/*
 * Builds, searches and compares JSON values that live in one variant. Each factory starts from a
 * null value and assigns the payload, whose C++ type selects the variant alternative. type() casts
 * that alternative's index, so the Type enumerators and the variant's alternatives must stay in
 * the same order.
 */
#include "platform/json/JsonValue.h"

#include <limits>

namespace kestrova {

JsonValue JsonValue::boolean(bool value) {
  JsonValue result;
  result.value_ = value;
  return result;
}

JsonValue JsonValue::integer(std::int64_t value) {
  JsonValue result;
  result.value_ = value;
  return result;
}

JsonValue JsonValue::unsignedInteger(std::uint64_t value) {
  // One number keeps one representation, since equality compares alternatives before contents:
  // 9223372036854775807 becomes an integer, 9223372036854775808 stays unsigned.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return integer(static_cast<std::int64_t>(value));
  }
  JsonValue result;
  result.value_ = value;
  return result;
}

JsonValue JsonValue::number(double value) {
  JsonValue result;
  result.value_ = value;
  return result;
}

JsonValue JsonValue::string(std::string value) {
  JsonValue result;
  result.value_ = std::move(value);
  return result;
}

JsonValue JsonValue::array(Array elements) {
  JsonValue result;
  result.value_ = std::move(elements);
  return result;
}

JsonValue JsonValue::object(Object members) {
  JsonValue result;
  result.value_ = std::move(members);
  return result;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&value_);
  if (members == nullptr) return nullptr;
  // Searching from the back lets the last repeat win: {"a":1,"a":2} yields 2. The pointer leads
  // into the member vector, so adding a member may invalidate it.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void JsonValue::set(std::string key, JsonValue value) {
  // Throws std::bad_variant_access unless this is already an object; a default-constructed null is
  // not turned into one.
  auto& members = std::get<Object>(value_);
  for (auto& member : members) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  members.push_back(JsonMember{std::move(key), std::move(value)});
}

// Member order counts, and integer(1) differs from number(1.0).
bool operator==(const JsonValue& left, const JsonValue& right) { return left.value_ == right.value_; }

const char* JsonValue::describe(Type type) {
  switch (type) {
    case Type::null: return "null";
    case Type::boolean: return "a boolean";
    case Type::integer:
    case Type::unsignedInteger:
    case Type::number: return "a number";
    case Type::string: return "a string";
    case Type::array: return "an array";
    case Type::object: return "an object";
  }
  return "a value";
}

}  // namespace kestrova
