#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// A 128-bit universally unique identifier. Its text is the canonical 36-character form, 32 hex
// digits grouped 8-4-4-4-12 and joined by "-", written in upper case; reading accepts either case.
// JSON form: that text as one string.
class Uuid {
 public:
  static constexpr std::size_t textLength = 36;

  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4, RFC 4122 variant) identifier from the system's secure generator.
  static Uuid random();

  // The identifier spelled by `text` in the canonical form (either letter case), or nothing for
  // any other length, a misplaced or missing "-", or a character that is not a hex digit.
  static std::optional<Uuid> fromString(std::string_view text);

  // Canonical upper-case text.
  std::string uuidString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_;
};

JsonValue encodeJson(const Uuid& uuid, const JsonFormat& format);
// A non-string fails with the reader's own error; a string that fromString refuses fails with
// dataCorrupted.
Uuid decodeJson(const JsonReader& reader, JsonTag<Uuid>);

}  // namespace kestrova

template <>
struct std::hash<kestrova::Uuid> {
  std::size_t operator()(const kestrova::Uuid& uuid) const noexcept {
    std::size_t value = 0;
    for (const std::uint8_t byte : uuid.bytes()) value = value * 131 + byte;
    return value;
  }
};
