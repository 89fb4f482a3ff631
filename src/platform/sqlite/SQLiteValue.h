#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// One value bound to a statement parameter: a 64-bit integer, a double, UTF-8 text, a blob or NULL. The
// implicit constructors keep parameter lists short: {rowID, name, sortKey, nullptr}. Text and
// blobs are owned, so a value list may outlive the strings it was built from.
class SQLiteValue {
 public:
  SQLiteValue(std::nullptr_t) {}
  // Any integer type but bool; a literal 0 is an integer here, not a null pointer.
  template <class Integer, std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, int> = 0>
  SQLiteValue(Integer integer) : value_(static_cast<std::int64_t>(integer)) {}
  SQLiteValue(double real) : value_(real) {}
  SQLiteValue(std::string text) : value_(std::move(text)) {}
  SQLiteValue(const char* text) : value_(std::string(text)) {}
  SQLiteValue(Bytes blob) : value_(std::move(blob)) {}

  // NULL for an absent optional.
  static SQLiteValue optionalInteger(const std::optional<std::int64_t>& integer) {
    return integer ? SQLiteValue(*integer) : SQLiteValue(nullptr);
  }
  static SQLiteValue optionalText(const std::optional<std::string>& text) {
    return text ? SQLiteValue(*text) : SQLiteValue(nullptr);
  }
  static SQLiteValue optionalBlob(const std::optional<Bytes>& blob) {
    return blob ? SQLiteValue(*blob) : SQLiteValue(nullptr);
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
  const double* real() const { return std::get_if<double>(&value_); }
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  const Bytes* blob() const { return std::get_if<Bytes>(&value_); }

  friend bool operator==(const SQLiteValue&, const SQLiteValue&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> value_;
};

}  // namespace kestrova
