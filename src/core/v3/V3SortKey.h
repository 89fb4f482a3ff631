#pragma once

#include <string>
#include <string_view>

#include "core/v3/V3ItemKind.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The byte string that orders every listing, on the agent and on the client, by plain unsigned
// byte comparison (memcmp order, as an index over a binary column sorts):
//
//   offset 0: kind byte, 0x00 for a folder or a package, 0x01 for a file
//   offset 1: the UTF-8 bytes of the folded name
//
// So folders and packages come before files, and inside each group names order by folded code
// points: letter case and normalisation form do not separate names. Distinct names can share a key
// (a case-sensitive root may hold "a" and "A"); every ordering breaks ties with a second field (the
// index's row identifier, the provider store's item identifier). Keys depend on the Unicode
// version of UnicodeText; stored keys must be rebuilt when it changes.
class V3SortKey {
 public:
  // Never fails; the empty name gives the one kind byte.
  static Bytes make(std::string_view name, V3ItemKind kind);

  // NFC, then full default case folding (no Turkic mappings; accents and widths kept), then NFC.
  // Also the folding of search scopes.
  static std::string foldedName(std::string_view name);

  // Whether `left` sorts strictly before `right`: the first differing byte decides (unsigned); a
  // proper prefix comes first; equal keys do not precede each other.
  static bool precedes(ByteView left, ByteView right);
};

}  // namespace kestrova
