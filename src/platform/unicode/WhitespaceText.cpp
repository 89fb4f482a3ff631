/*
 * Decodes UTF-8 text into Unicode scalars and tests them for white space, to tell blank text and
 * to strip both ends. One predicate serves both, so text is blank exactly when trimming leaves
 * nothing.
 */
#include "platform/unicode/WhitespaceText.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

bool WhitespaceText::isWhitespaceOrNewline(char32_t scalar) {
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20 || scalar == 0x85) return true;
  // The ASCII white space was caught above, so other ASCII ends here without a category lookup.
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
  // For text of white space alone, begin reaches end in the first loop and the result is empty.
  std::size_t end = scalars.size();
  while (begin < end && isWhitespaceOrNewline(scalars[begin])) ++begin;
  while (end > begin && isWhitespaceOrNewline(scalars[end - 1])) --end;
  std::string out;
  for (std::size_t index = begin; index < end; ++index) UnicodeText::appendUtf8(out, scalars[index]);
  return out;
}

}  // namespace kestrova
