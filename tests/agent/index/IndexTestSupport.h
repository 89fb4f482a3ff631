#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3SortKey.h"
#include "support/TemporaryFolder.h"

namespace kestrova::indextest {

using ScratchFolder = testing::TemporaryFolder;

inline SQLiteItemIndex::Configuration configurationFor(const std::filesystem::path& database,
                                                       std::vector<std::filesystem::path> roots,
                                                       int readConnections = 2) {
  return SQLiteItemIndex::Configuration(database, std::move(roots), IndexExclusions::standard(),
                                        V3DeleteDisposition::originTrash, 256, V3Limits{}, 2000, readConnections);
}

struct NewRow {
  std::string name;
  V3ItemKind kind = V3ItemKind::file;
  std::optional<std::int64_t> listedAt;
  std::optional<std::string> fileKey;
  std::int64_t size = 0;
  std::string rootID;  // empty: the parent's root
};

// Inserts one row below `parentRowID` in its own write transaction and returns its rowid.
inline std::int64_t insertRow(SQLiteItemIndex& index, std::int64_t parentRowID, const NewRow& row) {
  return index.write([&] {
    IndexDatabase& db = index.writer();
    std::string rootID = row.rootID;
    if (rootID.empty()) {
      rootID = db.first("SELECT root_id FROM items WHERE rowid = ?", {parentRowID}, [](const IndexRow& found) {
                   return found.text(0);
                 }).value();
    }
    db.run(
        "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash, "
        "generation, seq, file_key, birth, version_seq, listed_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, 1700000000, NULL, 1, 0, ?, NULL, 0, ?)",
        {SQLiteItemIndex::newItemID().rawValue(), rootID, parentRowID, row.name, V3SortKey::make(row.name, row.kind),
         IndexItemRow::kindCode(row.kind), row.size, IndexValue::optionalText(row.fileKey),
         IndexValue::optionalInteger(row.listedAt)});
    return db.lastInsertRowID();
  });
}

inline std::int64_t insertFolder(SQLiteItemIndex& index, std::int64_t parentRowID, const std::string& name,
                                 std::optional<std::int64_t> listedAt = std::nullopt) {
  return insertRow(index, parentRowID, NewRow{.name = name, .kind = V3ItemKind::folder, .listedAt = listedAt});
}

inline std::int64_t insertFile(SQLiteItemIndex& index, std::int64_t parentRowID, const std::string& name) {
  return insertRow(index, parentRowID, NewRow{.name = name});
}

inline IndexItemRow rowOf(SQLiteItemIndex& index, std::int64_t rowID) {
  std::lock_guard guard(index.lock());
  return index.row(rowID).value();
}

}  // namespace kestrova::indextest
