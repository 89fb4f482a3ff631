#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/encoding/Bytes.h"

namespace kestrova {

struct DefaultsValue;
using DefaultsArray = std::vector<DefaultsValue>;
using DefaultsDictionary = std::map<std::string, DefaultsValue>;

// One value of a defaults suite. It keeps the kind it was stored with: a flag read back is a flag,
// not the number 1, and bytes stay bytes rather than turning into text.
struct DefaultsValue {
  enum class Kind { boolean, integer, real, string, data, array, dictionary };

  std::variant<bool, std::int64_t, double, std::string, Bytes, DefaultsArray, DefaultsDictionary> value;

  DefaultsValue() = default;
  static DefaultsValue boolean(bool flag) { return DefaultsValue(flag); }
  static DefaultsValue integer(std::int64_t number) { return DefaultsValue(number); }
  static DefaultsValue real(double number) { return DefaultsValue(number); }
  static DefaultsValue string(std::string text) { return DefaultsValue(std::move(text)); }
  static DefaultsValue data(Bytes bytes) { return DefaultsValue(std::move(bytes)); }
  static DefaultsValue array(DefaultsArray elements) { return DefaultsValue(std::move(elements)); }
  static DefaultsValue dictionary(DefaultsDictionary members) { return DefaultsValue(std::move(members)); }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // Flags, integers and reals: the kinds a number read accepts.
  bool isNumber() const { return kind() == Kind::boolean || kind() == Kind::integer || kind() == Kind::real; }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const DefaultsValue&, const DefaultsValue&) = default;

 private:
  template <class T>
  explicit DefaultsValue(T content) : value(std::move(content)) {}
};

}  // namespace kestrova
