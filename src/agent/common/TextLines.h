#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// The text rules that the agent's command line and the setup's one-line files share (UTF-8
// checking and repair are UnicodeText's).
//   line break: LF, VT, FF, CR (also as CR LF), NEL U+0085, LS U+2028, PS U+2029
//   blank:      tab and the Unicode space separators (general category Zs)
class TextLines {
 public:
  // The pieces between line breaks, empty pieces dropped, in order. Ill-formed bytes count as
  // ordinary characters.
  static std::vector<std::string_view> nonEmptyLines(std::string_view text);

  // The text without blanks at either end.
  static std::string_view trimBlanks(std::string_view text);

  // True when the text is empty or holds only blanks and line breaks.
  static bool isBlankOrLineBreaks(std::string_view text);
};

}  // namespace kestrova
