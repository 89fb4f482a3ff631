#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// An enumeration whose cases travel as fixed texts. Specialise WireEnumTraits<E> with
//   static constexpr std::string_view name;                       // the type's name, for errors
//   static constexpr std::array<std::pair<E, std::string_view>, N> cases;  // declaration order
// The declaration order matters where a database stores a case by its position.
template <class E>
struct WireEnumTraits;

template <class E>
concept WireEnumeration = requires {
  WireEnumTraits<E>::name;
  WireEnumTraits<E>::cases;
};

template <WireEnumeration E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, text] : WireEnumTraits<E>::cases) {
    if (candidate == value) return text;
  }
  return {};
}

// The case whose text equals `text` byte for byte, or nothing.
template <WireEnumeration E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& [candidate, candidateText] : WireEnumTraits<E>::cases) {
    if (candidateText == text) return candidate;
  }
  return std::nullopt;
}

template <WireEnumeration E>
constexpr auto allCases() {
  std::array<E, WireEnumTraits<E>::cases.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = WireEnumTraits<E>::cases[i].first;
  return out;
}

template <WireEnumeration E>
JsonValue encodeJson(E value, const JsonFormat&) {
  return JsonValue::string(std::string(rawValue(value)));
}

// Strict: a text outside the table fails with dataCorrupted at the value's path.
template <WireEnumeration E>
E decodeJson(const JsonReader& reader, JsonTag<E>) {
  const std::string text = reader.get<std::string>();
  const auto value = fromRawValue<E>(text);
  if (!value) {
    reader.corrupted("Cannot initialize " + std::string(WireEnumTraits<E>::name) + " from invalid String value " + text);
  }
  return *value;
}

}  // namespace kestrova
