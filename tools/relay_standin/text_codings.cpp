/*
 * Converts text between the forms that URLs and bodies carry and plain bytes. Query strings are
 * split first and decoded afterwards, piece by piece, while the base64 pair works on groups of
 * three bytes and four characters. No function keeps changeable state, so connection threads can
 * call them at the same time.
 */
#include "relay_standin/relay_standin.h"

#include <algorithm>
#include <cctype>

namespace kestrova::relay_standin {

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape stays as it came: "%41" becomes "A", but "%4" and "%zz" pass
    // through unchanged. A plus sign is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> queryItems(const std::string& query) {
  std::map<std::string, std::string> items;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string item = query.substr(start, end - start);
    const std::size_t equals = item.find('=');
    // Decoding after the split keeps an escaped "&" or "=" inside its item. An item without "="
    // gets an empty value, and the last of repeated names wins.
    items[percentDecoded(item.substr(0, equals))] = equals == std::string::npos ? "" : percentDecoded(item.substr(equals + 1));
    start = end + 1;
  }
  return items;
}

std::string base64(const std::string& bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = (static_cast<std::uint8_t>(bytes[at]) << 16) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8) |
                                static_cast<std::uint8_t>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 63];
  }
  const std::size_t left = bytes.size() - at;
  if (left > 0) {
    // The missing bytes count as zero bits: "M" (0x4D) gives the indexes 19 and 16, so "TQ==", or
    // "TQ" in the URL form.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[at]) << 16;
    if (left == 2) group |= static_cast<std::uint8_t>(bytes[at + 1]) << 8;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    if (left == 2) out += alphabet[(group >> 6) & 63];
    if (!url) out += left == 2 ? "=" : "==";
  }
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      std::size_t value = 0;
      // Padding counts only as the last one or two characters of the whole text; "A=B=" and "AB=C"
      // are refused.
      if (c == '=' && at + 4 == text.size() && i >= 2) {
        ++padding;
      } else if (padding > 0 || (value = alphabet.find(c)) == std::string::npos) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace kestrova::relay_standin
