/*
 * Builds and compares the byte keys that order listings.
 */
#include "core/v3/V3SortKey.h"

#include <algorithm>

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

std::string V3SortKey::foldedName(std::string_view name) {
  // Folding can leave text that is no longer in NFC, hence the second pass.
  return UnicodeText::nfc(UnicodeText::caseFold(UnicodeText::nfc(name)));
}

Bytes V3SortKey::make(std::string_view name, V3ItemKind kind) {
  const std::string folded = foldedName(name);
  Bytes key;
  key.reserve(folded.size() + 1);
  // For the name "B" a file gives 01 62 and a folder 00 62.
  key.push_back(kind == V3ItemKind::file ? 0x01 : 0x00);
  key.insert(key.end(), folded.begin(), folded.end());
  return key;
}

bool V3SortKey::precedes(ByteView left, ByteView right) {
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

}  // namespace kestrova
