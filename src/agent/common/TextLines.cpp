#include "agent/common/TextLines.h"

#include <cstdint>

namespace kestrova {
namespace {

constexpr char32_t kIllFormed = 0xFFFFFFFF;

struct Scalar {
  char32_t value;  // kIllFormed for a maximal subpart of an ill-formed sequence
  size_t length;
};

// Decodes the scalar at `position`. An ill-formed sequence yields its maximal subpart: the longest
// prefix that could still have begun a well-formed sequence (at least one byte).
Scalar decodeAt(std::string_view text, size_t position) {
  const auto byteAt = [&](size_t index) { return static_cast<std::uint8_t>(text[index]); };
  const std::uint8_t lead = byteAt(position);
  if (lead < 0x80) return {lead, 1};
  size_t needed = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kIllFormed, 1};
  }
  size_t length = 1;
  for (size_t i = 0; i < needed; ++i) {
    if (position + length >= text.size()) return {kIllFormed, length};
    const std::uint8_t next = byteAt(position + length);
    const std::uint8_t minimum = i == 0 ? low : 0x80;
    const std::uint8_t maximum = i == 0 ? high : 0xBF;
    if (next < minimum || next > maximum) return {kIllFormed, length};
    value = (value << 6) | (next & 0x3F);
    ++length;
  }
  return {value, length};
}

bool isLineBreak(char32_t scalar) {
  return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

bool isBlank(char32_t scalar) {
  // Tab and the space separators (Zs), a set that has not changed since Unicode 4.
  switch (scalar) {
    case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

}  // namespace

std::vector<std::string_view> TextLines::nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t position = 0; position < text.size();) {
    const Scalar scalar = decodeAt(text, position);
    if (isLineBreak(scalar.value)) {
      if (position > start) lines.push_back(text.substr(start, position - start));
      start = position + scalar.length;
    }
    position += scalar.length;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view TextLines::trimBlanks(std::string_view text) {
  size_t first = text.size();
  size_t end = 0;
  for (size_t position = 0; position < text.size();) {
    const Scalar scalar = decodeAt(text, position);
    if (!isBlank(scalar.value)) {
      if (first == text.size()) first = position;
      end = position + scalar.length;
    }
    position += scalar.length;
  }
  return first == text.size() ? std::string_view() : text.substr(first, end - first);
}

bool TextLines::isBlankOrLineBreaks(std::string_view text) {
  for (size_t position = 0; position < text.size();) {
    const Scalar scalar = decodeAt(text, position);
    if (!isBlank(scalar.value) && !isLineBreak(scalar.value)) return false;
    position += scalar.length;
  }
  return true;
}

}  // namespace kestrova
