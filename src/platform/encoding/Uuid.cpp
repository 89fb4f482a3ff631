/*
 * Makes, parses and prints 16-byte identifiers, and carries them through JSON as their text.
 * Parsing and printing both go through the bytes in array order, high nibble first, so printing a
 * parsed identifier gives its input in upper case.
 */
#include "platform/encoding/Uuid.h"

#include "platform/crypto/SecureRandom.h"

namespace kestrova {
namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Offsets of the "-" separators in the canonical text.
constexpr bool isSeparatorOffset(std::size_t offset) {
  return offset == 8 || offset == 13 || offset == 18 || offset == 23;
}

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> bytes{};
  SecureRandom::fill(bytes.data(), bytes.size());
  // The high nibble of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
  // the variant; the other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
  if (text.size() != textLength) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  // Counts hex digits but not separators: the length check leaves 36 - 4 = 32 of them, so nibble /
  // 2 stays within 0..15.
  std::size_t nibble = 0;
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    if (isSeparatorOffset(offset)) {
      if (text[offset] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[offset]);
    if (value < 0) return std::nullopt;
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return Uuid(bytes);
}

std::string Uuid::uuidString() const {
  std::string text;
  text.reserve(textLength);
  for (std::size_t index = 0; index < bytes_.size(); ++index) {
    // Dashes before these bytes land at text offsets 8, 13, 18 and 23, where fromString requires
    // them.
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    text += kUpperHexDigits[bytes_[index] >> 4];
    text += kUpperHexDigits[bytes_[index] & 0x0F];
  }
  return text;
}

JsonValue encodeJson(const Uuid& uuid, const JsonFormat&) { return JsonValue::string(uuid.uuidString()); }

Uuid decodeJson(const JsonReader& reader, JsonTag<Uuid>) {
  const std::string text = reader.get<std::string>();
  const auto uuid = Uuid::fromString(text);
  // This call must not return, since the next line dereferences uuid unchecked.
  if (!uuid) reader.corrupted("Attempted to decode UUID from invalid UUID string.");
  return *uuid;
}

}  // namespace kestrova
