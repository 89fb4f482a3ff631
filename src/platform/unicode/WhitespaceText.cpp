#include "platform/unicode/WhitespaceText.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

void appendUtf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

}  // namespace

bool WhitespaceText::isWhitespaceOrNewline(char32_t scalar) {
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20 || scalar == 0x85) return true;
  if (scalar < 0x80) return false;
  const UnicodeGeneralCategory category = UnicodeText::generalCategory(scalar);
  return category == UnicodeGeneralCategory::spaceSeparator || category == UnicodeGeneralCategory::lineSeparator ||
         category == UnicodeGeneralCategory::paragraphSeparator;
}

bool WhitespaceText::isBlank(std::string_view text) {
  for (const char32_t scalar : UnicodeText::scalars(text)) {
    if (!isWhitespaceOrNewline(scalar)) return false;
  }
  return true;
}

std::string WhitespaceText::trimmed(std::string_view text) {
  const std::u32string scalars = UnicodeText::scalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && isWhitespaceOrNewline(scalars[begin])) ++begin;
  while (end > begin && isWhitespaceOrNewline(scalars[end - 1])) --end;
  std::string out;
  for (std::size_t index = begin; index < end; ++index) appendUtf8(out, scalars[index]);
  return out;
}

}  // namespace kestrova
