#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// One field value of a record payload: a tagged value of seven kinds. The kind is part of the
// value: an `int_` and an `int64` holding the same number are not equal. `null` means the field is
// present with no value.
//
// JSON: an object with exactly one member named after the kind ("string", "int64", "int", "bool",
// "data", "date", "null"), holding {"_0": value}, or {} for null:
//   {"string": {"_0": "iPhone"}}   {"int64": {"_0": 42}}   {"null": {}}
// Bytes and dates take the forms of the format in use.
class CloudRecordFieldValue {
 public:
  enum class Kind { string, int64, int_, bool_, data, date, null };

  static CloudRecordFieldValue string(std::string text) { return {Kind::string, std::move(text)}; }
  static CloudRecordFieldValue int64(std::int64_t value) { return {Kind::int64, value}; }
  static CloudRecordFieldValue int_(std::int64_t value) { return {Kind::int_, value}; }
  static CloudRecordFieldValue bool_(bool value) { return {Kind::bool_, value}; }
  static CloudRecordFieldValue data(Bytes bytes) { return {Kind::data, std::move(bytes)}; }
  static CloudRecordFieldValue date(Date value) { return {Kind::date, value}; }
  static CloudRecordFieldValue null() { return {Kind::null, std::monostate{}}; }

  Kind kind() const { return kind_; }
  // Each gives the value only for its own kind.
  const std::string* stringValue() const { return kind_ == Kind::string ? std::get_if<std::string>(&value_) : nullptr; }
  std::optional<std::int64_t> int64Value() const { return integerOf(Kind::int64); }
  std::optional<std::int64_t> intValue() const { return integerOf(Kind::int_); }
  std::optional<bool> boolValue() const {
    return kind_ == Kind::bool_ ? std::optional<bool>(std::get<bool>(value_)) : std::nullopt;
  }
  const Bytes* dataValue() const { return kind_ == Kind::data ? std::get_if<Bytes>(&value_) : nullptr; }
  std::optional<Date> dateValue() const {
    return kind_ == Kind::date ? std::optional<Date>(std::get<Date>(value_)) : std::nullopt;
  }

  // The kind's JSON member name.
  static std::string_view kindName(Kind kind);

  friend bool operator==(const CloudRecordFieldValue&, const CloudRecordFieldValue&) = default;

 private:
  using Storage = std::variant<std::monostate, std::string, std::int64_t, bool, Bytes, Date>;
  CloudRecordFieldValue(Kind kind, Storage value) : kind_(kind), value_(std::move(value)) {}
  std::optional<std::int64_t> integerOf(Kind kind) const {
    return kind_ == kind ? std::optional<std::int64_t>(std::get<std::int64_t>(value_)) : std::nullopt;
  }

  Kind kind_;
  Storage value_;
};

JsonValue encodeJson(const CloudRecordFieldValue& value, const JsonFormat& format);
// Members whose names are not kind names are ignored. Not exactly one kind member fails with
// typeMismatch "Invalid number of keys found, expected one."; a missing "_0" or one of the wrong
// JSON type fails with the reader's own error.
CloudRecordFieldValue decodeJson(const JsonReader& reader, JsonTag<CloudRecordFieldValue>);

}  // namespace kestrova
