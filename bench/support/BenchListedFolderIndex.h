#pragma once

// The agent's SQLite index with one listed folder of many files, for the benchmarks that list it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

// An index in `base` whose root holds the listed folder "Photos" with `entries` files
// "IMG_<number>.jpg", numbered from 1 and zero-padded to `digits`. The rows are written straight
// into the database in one transaction: a crawl would take longer than what is measured.
struct BenchListedFolderIndex {
  std::shared_ptr<SQLiteItemIndex> index;
  ItemID folderID = SQLiteItemIndex::newItemID();

  BenchListedFolderIndex(const std::filesystem::path& base, std::int64_t entries, int digits) {
    std::filesystem::create_directories(base / "Root");
    index = std::make_shared<SQLiteItemIndex>(
        SQLiteItemIndex::Configuration::standard(base / "index.sqlite", {base / "Root"}, IndexExclusions::standard()));
    const auto rootID = index->roots()[0].rootID.rawValue();
    const std::string number = "%0" + std::to_string(digits) + "d";
    index->write([&] {
      index->writer().run(
          "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash, "
          "generation, seq, file_key, birth, version_seq, listed_at) "
          "VALUES(?, ?, ?, 'Photos', ?, 0, 0, 1700000000, NULL, 1, 0, NULL, NULL, 0, 1700000000)",
          {folderID.rawValue(), rootID, index->roots()[0].rowID, V3SortKey::make("Photos", V3ItemKind::folder)});
      const std::int64_t folderRow = index->writer().lastInsertRowID();
      index->writer().run(
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
          "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash, "
          "generation, seq, file_key, birth, version_seq, listed_at) "
          "SELECT printf('item-%064d', x), ?, ?, printf('IMG_" + number + ".jpg', x), "
          "  CAST(x'01' || lower(printf('img_" + number + ".jpg', x)) AS BLOB), 2, 1000 + x, 1700000000, NULL, 1, 0, "
          "  NULL, NULL, 0, NULL FROM n",
          {entries, rootID, folderRow});
    });
  }
};

}  // namespace kestrova
