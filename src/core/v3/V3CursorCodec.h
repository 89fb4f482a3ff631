#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/Identifier.h"
#include "core/v3/V3Cursor.h"
#include "core/v3/V3CursorPosition.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Seals keyset positions into opaque, tamper-evident cursors and opens them again. A cursor opens
// only under the key, scope (which folder, or which search) and epoch it was made for; anything
// else, including a cursor altered in any bit or cut short, is refused with
// V3Error(cursorInvalid), which carries no item, detail or retry hint. Immutable; safe to share
// between threads.
class V3CursorCodec {
 public:
  // Longest sort key a cursor carries whole; a longer key is cut to this many bytes and followed by
  // its digest.
  static constexpr std::size_t maxSortKeyBytes = 128;
  static constexpr std::size_t minimumKeyBytes = 16;
  static constexpr std::size_t tagBytes = 16;
  static constexpr std::size_t digestBytes = 16;
  // Header, empty key, row identifier and tag: the shortest cursor there is.
  static constexpr std::size_t minimumCursorBytes = 3 + 8 + tagBytes;

  // Precondition: `cursorKey` holds at least minimumKeyBytes bytes. The key is held for the
  // codec's lifetime.
  explicit V3CursorCodec(Bytes cursorKey);

  // 32 bytes from the system's secure generator, for a new index.
  static Bytes randomCursorKey();

  // "list:" and the folder's item identifier.
  static std::string listScope(const ItemID& folderID);
  // "search:", the root identifier (nothing for all roots), one 0x00 byte, and the query folded as
  // V3SortKey::foldedName folds names: queries that differ only in letter case or normalization
  // share a scope.
  static std::string searchScope(std::string_view query, const std::optional<RootID>& rootID);

  // The first 16 bytes of the SHA-256 of `bytes`.
  static Bytes digest(ByteView bytes);

  // The cursor standing for the row (sortKey, rowID). Never fails.
  V3Cursor make(std::string_view scope, std::string_view epoch, ByteView sortKey, std::int64_t rowID) const;

  // The position sealed in `cursor`; throws V3Error(cursorInvalid) unless `cursor` was made by
  // make() with this key, `scope` and `epoch`, unchanged.
  V3CursorPosition open(const V3Cursor& cursor, std::string_view scope, std::string_view epoch) const;

 private:
  Bytes tag(std::string_view scope, std::string_view epoch, ByteView body) const;

  Bytes key_;
};

}  // namespace kestrova
