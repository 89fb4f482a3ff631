#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// White space as identifiers and counter files are trimmed: every Unicode space separator, line
// and paragraph separator, and the controls tab, line feed, vertical tab, form feed, carriage
// return and next line (U+0085).
struct WhitespaceText {
  static bool isWhitespaceOrNewline(char32_t scalar);
  // True when nothing is left after trimming (the empty text included).
  static bool isBlank(std::string_view text);
  // The text without leading and trailing white space; ill-formed UTF-8 is replaced with U+FFFD.
  static std::string trimmed(std::string_view text);
};

}  // namespace kestrova
