#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/index/IndexDatabase.h"
#include "core/records/Identifier.h"
#include "core/v3/V3ItemKind.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// One row of the items table. Every row query of the index selects `columns`, in this order, and
// reads the result with `read`.
struct IndexItemRow {
  static constexpr std::string_view columns =
      "rowid, item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash, generation, seq, "
      "file_key, birth, version_seq, listed_at";

  std::int64_t rowID = 0;
  ItemID itemID;
  RootID rootID;
  std::optional<std::int64_t> parentRowID;  // absent only on a root's own row
  std::string name;
  Bytes sortKey;
  V3ItemKind kind = V3ItemKind::file;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970
  std::optional<std::string> contentHash;
  std::int64_t generation = 0;
  std::int64_t seq = 0;
  std::optional<std::string> fileKey;
  std::optional<std::string> birth;
  std::int64_t versionSeq = 0;
  std::optional<std::int64_t> listedAt;

  // Reads columns 0..15 in the order of `columns`. NULL in the optional columns reads as absent,
  // a NULL or empty sort key as empty bytes, kind 0 as folder, 1 as package and anything else as
  // file. The index never writes an empty item_id or root_id; a row holding one can only come from
  // a damaged file and throws IndexDatabaseError with SQLite's "corrupt" code 11.
  static IndexItemRow read(const IndexRow& row);

  // Kind codes of the kind column.
  static std::int64_t kindCode(V3ItemKind kind) { return static_cast<std::int64_t>(kind); }
  static V3ItemKind kindOfCode(std::int64_t code);

  bool isFolderLike() const { return kind != V3ItemKind::file; }

  // Field by field; texts compare under canonical equivalence.
  friend bool operator==(const IndexItemRow& left, const IndexItemRow& right);
};

}  // namespace kestrova
