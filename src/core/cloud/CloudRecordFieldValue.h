#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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
// Bytes and dates take the forms of the format in use. An `assetFile` is bytes that wait in a
// file (a sealed blob on its way to the store): it travels as "data" with the file's contents, and
// is never read back as itself.
class CloudRecordFieldValue {
 public:
  enum class Kind { string, int64, int_, bool_, data, date, null, assetFile };

  static CloudRecordFieldValue string(std::string text) {
    CloudRecordFieldValue value(Kind::string);
    value.text_ = std::move(text);
    return value;
  }
  static CloudRecordFieldValue int64(std::int64_t integer) { return CloudRecordFieldValue(Kind::int64, integer); }
  static CloudRecordFieldValue int_(std::int64_t integer) { return CloudRecordFieldValue(Kind::int_, integer); }
  static CloudRecordFieldValue bool_(bool truth) { return CloudRecordFieldValue(Kind::bool_, truth ? 1 : 0); }
  static CloudRecordFieldValue data(Bytes bytes) {
    CloudRecordFieldValue value(Kind::data);
    value.bytes_ = std::move(bytes);
    return value;
  }
  static CloudRecordFieldValue date(Date date) {
    CloudRecordFieldValue value(Kind::date);
    value.date_ = date;
    return value;
  }
  static CloudRecordFieldValue null() { return CloudRecordFieldValue(Kind::null); }
  static CloudRecordFieldValue assetFile(std::filesystem::path file) {
    CloudRecordFieldValue value(Kind::assetFile);
    value.file_ = std::move(file);
    return value;
  }

  Kind kind() const { return kind_; }
  // Each gives the value only for its own kind.
  const std::string* stringValue() const { return kind_ == Kind::string ? &text_ : nullptr; }
  std::optional<std::int64_t> int64Value() const { return integerOf(Kind::int64); }
  std::optional<std::int64_t> intValue() const { return integerOf(Kind::int_); }
  std::optional<bool> boolValue() const {
    return kind_ == Kind::bool_ ? std::optional<bool>(integer_ != 0) : std::nullopt;
  }
  const Bytes* dataValue() const { return kind_ == Kind::data ? &bytes_ : nullptr; }
  std::optional<Date> dateValue() const { return kind_ == Kind::date ? std::optional<Date>(date_) : std::nullopt; }
  const std::filesystem::path* assetFileValue() const { return kind_ == Kind::assetFile ? &file_ : nullptr; }

  // The kind's JSON member name.
  static std::string_view kindName(Kind kind);

  // Members a kind does not use keep their initial values, so comparing all of them compares the
  // kind and its contents.
  friend bool operator==(const CloudRecordFieldValue&, const CloudRecordFieldValue&) = default;

 private:
  explicit CloudRecordFieldValue(Kind kind, std::int64_t integer = 0) : kind_(kind), integer_(integer) {}
  std::optional<std::int64_t> integerOf(Kind kind) const {
    return kind_ == kind ? std::optional<std::int64_t>(integer_) : std::nullopt;
  }

  Kind kind_;
  std::int64_t integer_ = 0;  // int64, int_, and bool_ as 0 or 1
  std::string text_;
  Bytes bytes_;
  Date date_{};
  std::filesystem::path file_;
};

// Throws std::system_error when an asset file cannot be read.
JsonValue encodeJson(const CloudRecordFieldValue& value, const JsonFormat& format);
// Members whose names are not kind names are ignored. Not exactly one kind member fails with
// typeMismatch "Invalid number of keys found, expected one."; a missing "_0" or one of the wrong
// JSON type fails with the reader's own error.
CloudRecordFieldValue decodeJson(const JsonReader& reader, JsonTag<CloudRecordFieldValue>);

}  // namespace kestrova
