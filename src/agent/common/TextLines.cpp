/*
 * Splits and trims UTF-8 text by decoding one scalar at a time and stepping on by its length, so a
 * multi-byte character is not cut. The pieces returned are views into the caller's text and stay
 * valid only as long as it does.
 */
#include "agent/common/TextLines.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

bool isLineBreak(char32_t scalar) {
  return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

bool isBlank(char32_t scalar) {
  // Tab and the space separators (Zs), a set that has not changed since Unicode 4.
  switch (scalar) {
    case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and counts as content.
      return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

}  // namespace

std::vector<std::string_view> TextLines::nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t position = 0; position < text.size();) {
    const UnicodeText::DecodedScalar decoded = UnicodeText::scalarAt(text, position);
    if (isLineBreak(decoded.scalar)) {
      // CR LF needs no special case: in "a", CR, LF, "b" the CR at 1 ends "a", and the LF at 2
      // leaves an empty piece, which is dropped.
      if (position > start) lines.push_back(text.substr(start, position - start));
      start = position + decoded.length;
    }
    position += decoded.length;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view TextLines::trimBlanks(std::string_view text) {
  size_t first = text.size();
  size_t end = 0;
  for (size_t position = 0; position < text.size();) {
    const UnicodeText::DecodedScalar decoded = UnicodeText::scalarAt(text, position);
    if (!isBlank(decoded.scalar)) {
      // For " a b " first becomes 1 and end reaches 4, which gives "a b"; the inner blank stays.
      if (first == text.size()) first = position;
      end = position + decoded.length;
    }
    position += decoded.length;
  }
  return first == text.size() ? std::string_view() : text.substr(first, end - first);
}

bool TextLines::isBlankOrLineBreaks(std::string_view text) {
  for (size_t position = 0; position < text.size();) {
    const UnicodeText::DecodedScalar decoded = UnicodeText::scalarAt(text, position);
    if (!isBlank(decoded.scalar) && !isLineBreak(decoded.scalar)) return false;
    position += decoded.length;
  }
  return true;
}

}  // namespace kestrova
