#include "phone/store/ProviderStoreSchema.h"

namespace kestrova {

// A negative cache_size counts KiB rather than pages, so -2048 is 2 MiB whatever the page size.
// With WAL, synchronous=NORMAL can lose the latest commits on a power cut but keeps the database
// consistent.
const std::array<std::string_view, 7> ProviderStoreSchema::runtimePragmas = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA cache_size=-2048",
    "PRAGMA mmap_size=0",
    "PRAGMA journal_size_limit=4194304",
    "PRAGMA temp_store=FILE",
    "PRAGMA foreign_keys=OFF",
};

// With the rollback journal in memory and no syncing, a crash during a write can leave the file
// corrupt, so this list suits only a file that can be thrown away and built again.
const std::array<std::string_view, 6> ProviderStoreSchema::importPragmas = {
    "PRAGMA journal_mode=MEMORY",
    "PRAGMA synchronous=OFF",
    "PRAGMA cache_size=-2048",
    "PRAGMA mmap_size=0",
    "PRAGMA temp_store=FILE",
    "PRAGMA foreign_keys=OFF",
};

// Both items indexes end in (sort_key, item_id), the order in which pages are read, so a page
// needs no separate sort. Adjacent literals join, so a comma lost between two statements would
// merge them, and the array would still compile with an empty last entry.
const std::array<std::string_view, 8> ProviderStoreSchema::createStatements = {
    "CREATE TABLE IF NOT EXISTS items(\n"
    "  item_id TEXT PRIMARY KEY,\n"
    "  parent_id TEXT,\n"
    "  root_id TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  sort_key BLOB NOT NULL,\n"
    "  kind INTEGER NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  mtime INTEGER NOT NULL,\n"
    "  content_hash TEXT,\n"
    "  generation INTEGER NOT NULL,\n"
    "  child_count INTEGER,\n"
    "  folder_version TEXT,\n"
    "  seq INTEGER NOT NULL,\n"
    "  sync_state TEXT,\n"
    "  cached_content_path TEXT,\n"
    "  local_only INTEGER NOT NULL DEFAULT 0,\n"
    "  materialized INTEGER NOT NULL DEFAULT 0,\n"
    "  last_used_at INTEGER,\n"
    "  seen_generation INTEGER\n"
    ")",
    "CREATE INDEX IF NOT EXISTS items_children ON items(parent_id, sort_key, item_id)",
    "CREATE INDEX IF NOT EXISTS items_order ON items(sort_key, item_id)",
    "CREATE TABLE IF NOT EXISTS folders(\n"
    "  item_id TEXT PRIMARY KEY,\n"
    "  server_version TEXT,\n"
    "  listing_state INTEGER NOT NULL,\n"
    "  listing_generation INTEGER NOT NULL DEFAULT 0,\n"
    "  next_cursor TEXT,\n"
    "  max_page_anchor TEXT,\n"
    "  pending_version TEXT,\n"
    "  last_page_written INTEGER NOT NULL DEFAULT 0,\n"
    "  completed_generation INTEGER NOT NULL DEFAULT 0,\n"
    "  validated_at INTEGER,\n"
    "  needs_revalidation INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE TABLE IF NOT EXISTS tombstones(item_id TEXT PRIMARY KEY, seq INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS fp_changes(seq INTEGER PRIMARY KEY, item_id TEXT NOT NULL, kind INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS processed_requests(request_id TEXT PRIMARY KEY, processed_at INTEGER NOT NULL)",
};

// The switch has no default, so a compiler can warn when a new key lacks its spelling.
std::string_view ProviderStoreSchema::rawValue(MetaKey key) {
  switch (key) {
    case MetaKey::schemaVersion: return "schema_version";
    case MetaKey::serverAnchor: return "server_anchor";
    case MetaKey::roots: return "roots";
    case MetaKey::rootsVersion: return "roots_version";
    case MetaKey::fpSeq: return "fp_seq";
    case MetaKey::fpFloor: return "fp_floor";
    case MetaKey::importState: return "import_state";
    case MetaKey::listingGenerationCounter: return "listing_generation_counter";
    case MetaKey::legacySnapshotSyncAnchor: return "legacy_snapshot_sync_anchor";
    case MetaKey::legacySnapshotAnchorSeq: return "legacy_snapshot_anchor_seq";
    case MetaKey::legacyDepthLimit: return "legacy_depth_limit";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

JsonFormat ProviderStoreSchema::rootsFormat() {
  JsonFormat format;
  format.pretty = false;
  format.sortedKeys = true;
  return format;
}

std::filesystem::path ProviderStoreSchema::defaultPath(const std::filesystem::path& container) {
  return container / fileName;
}

// The suffix is appended to the whole file name, as SQLite does it, and does not replace the
// extension: "provider-index.sqlite" gives "provider-index.sqlite-wal".
std::array<std::filesystem::path, 3> ProviderStoreSchema::auxiliaryPaths(const std::filesystem::path& store) {
  const std::string base = store.string();
  return {std::filesystem::path(base + "-wal"), std::filesystem::path(base + "-shm"),
          std::filesystem::path(base + "-journal")};
}

}  // namespace kestrova
