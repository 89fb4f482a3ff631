#include "core/snapshot/ProviderItemNameSafety.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

bool ProviderItemNameSafety::isSafePathComponentID(std::string_view idText) {
  if (idText.empty() || idText == "." || idText == "..") return false;
  for (const char32_t scalar : UnicodeText::scalars(idText)) {
    if (scalar == U'/' || scalar == U'\\') return false;
    const UnicodeGeneralCategory category = UnicodeText::generalCategory(scalar);
    if (category == UnicodeGeneralCategory::control || category == UnicodeGeneralCategory::format) return false;
  }
  return true;
}

}  // namespace kestrova
