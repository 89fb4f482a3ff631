#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/json/JsonFormat.h"

namespace kestrova {

// Everything fixed about one provider store file: its name, schema version, pragmas, tables and
// indexes, meta keys and retention limits. Holds no state and does no input or output; the store's
// connection executes what it defines.
//
// Eight schema objects, created in this order, each "IF NOT EXISTS" so running the list again on
// an existing store changes nothing: tables items, folders, tombstones, fp_changes, meta,
// processed_requests, and the indexes items_children (parent_id, sort_key, item_id) and
// items_order (sort_key, item_id) after the items table. No foreign keys, no WITHOUT ROWID, no
// unique index but the primary keys.
struct ProviderStoreSchema {
  static constexpr std::string_view fileName = "provider-index.sqlite";
  // The two indexes of the items table, named where a query must use one.
  static constexpr std::string_view childrenIndex = "items_children";
  static constexpr std::string_view orderIndex = "items_order";
  // The only schema version read or written, stored as decimal text under "schema_version".
  static constexpr std::int64_t version = 1;
  // Appended to a store's path to name the file in which a new store is built by an import.
  static constexpr std::string_view importingSuffix = ".importing";
  // Newest change-journal rows kept when the journal is trimmed.
  static constexpr std::int64_t fpRetention = 20000;
  // Newest processed-request rows kept.
  static constexpr std::int64_t processedRequestRetention = 1000;

  // For a store file in use: write-ahead log, a 2 MiB page cache, no memory mapping, logs left on
  // disk cut to 4 MiB.
  static const std::array<std::string_view, 7> runtimePragmas;
  // For a file being built by an import: journal in memory, no syncing.
  static const std::array<std::string_view, 6> importPragmas;
  // The whole of what an in-memory store gets instead of either list.
  static constexpr std::string_view inMemoryPragma = "PRAGMA temp_store=MEMORY";
  static const std::array<std::string_view, 8> createStatements;

  // The keys of the meta table, in this order.
  enum class MetaKey {
    schemaVersion,
    serverAnchor,
    roots,
    rootsVersion,
    fpSeq,
    fpFloor,
    importState,
    listingGenerationCounter,
    legacySnapshotSyncAnchor,
    legacySnapshotAnchorSeq,
    legacyDepthLimit,
  };
  static constexpr std::size_t metaKeyCount = 11;
  // "schema_version", "server_anchor", "roots", "roots_version", "fp_seq", "fp_floor",
  // "import_state", "listing_generation_counter", "legacy_snapshot_sync_anchor",
  // "legacy_snapshot_anchor_seq", "legacy_depth_limit".
  static std::string_view rawValue(MetaKey key);

  // How the roots list is kept under "roots": compact JSON, keys sorted.
  static JsonFormat rootsFormat();

  // The store file inside a container folder.
  static std::filesystem::path defaultPath(const std::filesystem::path& container);
  // The companions of a store file that deleting it completely must also remove: the path with
  // "-wal", "-shm" and "-journal" appended, in this order.
  static std::array<std::filesystem::path, 3> auxiliaryPaths(const std::filesystem::path& store);
};

}  // namespace kestrova
