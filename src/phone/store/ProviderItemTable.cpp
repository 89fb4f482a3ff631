/*
 * Translates between stored items and rows of the items table, with write going one way and decode
 * the other. Both depend on column order: decode reads by index into kColumns, while kUpsertItem
 * has its own list with sort_key inserted after name. The same item column thus has different
 * positions in the two statements from kind onward. The column list is shared, so a query built
 * elsewhere on columns() can pass its rows to decode, as load does here.
 */
#include "phone/store/ProviderItemTable.h"

#include "core/records/WireEnum.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {
namespace {

// decode reads these by index from item_id at 0 to seen_generation at 16. Inserting a name in the
// middle shifts every index after it.
const std::string kColumns =
    "item_id, parent_id, root_id, name, kind, size, mtime, content_hash, generation, child_count,\n"
    "  folder_version, seq, sync_state, cached_content_path, local_only, materialized, seen_generation";

// Eighteen columns and placeholders, one more than kColumns because of sort_key. A column must be
// added to the insert list, the placeholders, the conflict clause and the values in write.
const std::string kUpsertItem =
    "INSERT INTO items(item_id, parent_id, root_id, name, sort_key, kind, size, mtime, content_hash, generation,\n"
    "  child_count, folder_version, seq, sync_state, cached_content_path, local_only, materialized, seen_generation)\n"
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(item_id) DO UPDATE SET parent_id = excluded.parent_id, root_id = excluded.root_id, "
    "name = excluded.name, sort_key = excluded.sort_key, kind = excluded.kind, size = excluded.size, "
    "mtime = excluded.mtime, content_hash = excluded.content_hash, generation = excluded.generation, "
    "child_count = excluded.child_count, folder_version = excluded.folder_version, seq = excluded.seq, "
    "sync_state = excluded.sync_state, cached_content_path = excluded.cached_content_path, "
    "local_only = excluded.local_only, materialized = excluded.materialized, "
    "seen_generation = excluded.seen_generation";

// Must stay below kColumns: constants in one source file are initialized from top to bottom, and
// this one copies the text.
const std::string kSelectOne = "SELECT " + kColumns + " FROM items WHERE item_id = ?";

ProviderStoreError corrupt() { return ProviderStoreError::corruptRow("items"); }

// The tag keeps item and root identifiers distinct types. A required identifier stored as NULL or
// empty text ends here as a corrupt row.
template <class Tag>
Identifier<Tag> identifier(const ProviderSQLRow& row, int column) {
  std::string text = row.text(column);
  if (text.empty()) throw corrupt();
  return Identifier<Tag>(std::move(text));
}

}  // namespace

const std::string& ProviderItemTable::columns() { return kColumns; }

// A missing seenGeneration is written as NULL and clears the stored one, so a caller that wants to
// keep it must pass in the value it loaded.
void ProviderItemTable::write(ProviderSQLiteConnection& connection, const ProviderLocalItem& item,
                              std::optional<std::int64_t> seenGeneration) {
  const V3ItemRecord& record = item.record;
  const std::optional<std::string> parentID =
      record.parentID ? std::optional<std::string>(record.parentID->rawValue()) : std::nullopt;
  const std::optional<std::string> folderVersion =
      record.folderVersion ? std::optional<std::string>(record.folderVersion->description()) : std::nullopt;
  // Values are bound in the order of the insert list. The sort key is computed from name and kind
  // on each write, so a rename moves the item to its new place in the order without further work.
  connection.run(kUpsertItem, {
                              record.itemID.rawValue(),
                              SQLiteValue::optionalText(parentID),
                              record.rootID.rawValue(),
                              record.name,
                              V3SortKey::make(record.name, record.kind),
                              static_cast<std::int64_t>(record.kind),
                              record.size,
                              record.modifiedAt,
                              SQLiteValue::optionalText(record.contentHash),
                              record.generation,
                              SQLiteValue::optionalInteger(record.childCount),
                              SQLiteValue::optionalText(folderVersion),
                              record.seq,
                              std::string(rawValue(item.syncState)),
                              SQLiteValue::optionalText(item.cachedContentPath),
                              item.localOnly ? 1 : 0,
                              item.materialized ? 1 : 0,
                              SQLiteValue::optionalInteger(seenGeneration),
                          });
}

ProviderStoredItem ProviderItemTable::decode(const ProviderSQLRow& row) {
  const std::int64_t kind = row.integer(4);
  // Has to precede the cast below, which would turn a stored 3 into a V3ItemKind with no named
  // meaning.
  if (kind < 0 || kind > 2) throw corrupt();
  std::optional<V3FolderVersion> folderVersion;
  if (const auto text = row.optionalText(10)) {
    folderVersion = V3FolderVersion::fromText(*text);
    // Stricter than the folder table: NULL means no version, but text that fails to parse rejects
    // the whole row.
    if (!folderVersion) throw corrupt();
  }
  std::optional<ItemID> parentID;
  // NULL is tested first because identifier() would reject it, and a root legitimately has no
  // parent.
  if (!row.isNull(1)) parentID = identifier<ItemIDTag>(row, 1);
  // Unlike kind, an unreadable state does not reject the row; it falls back to synced and the item
  // stays usable.
  const auto syncState = row.optionalText(12);
  return ProviderStoredItem{
      .item =
          ProviderLocalItem{
              .record =
                  V3ItemRecord{
                      .itemID = identifier<ItemIDTag>(row, 0),
                      .parentID = std::move(parentID),
                      .rootID = identifier<RootIDTag>(row, 2),
                      .name = row.text(3),
                      .kind = static_cast<V3ItemKind>(kind),
                      .size = row.integer(5),
                      .modifiedAt = row.integer(6),
                      .contentHash = row.optionalText(7),
                      .generation = row.integer(8),
                      .seq = row.integer(11),
                      .childCount = row.optionalInteger(9),
                      .folderVersion = std::move(folderVersion),
                  },
              .syncState = syncState ? fromRawValue<SyncState>(*syncState).value_or(SyncState::synced)
                                     : SyncState::synced,
              .cachedContentPath = row.optionalText(13),
              .localOnly = row.integer(14) != 0,
              .materialized = row.integer(15) != 0,
          },
      .seenGeneration = row.optionalInteger(16),
  };
}

std::optional<ProviderStoredItem> ProviderItemTable::load(ProviderSQLiteConnection& connection, const ItemID& itemID) {
  std::optional<ProviderStoredItem> stored;
  connection.query(kSelectOne, {itemID.rawValue()}, [&](const ProviderSQLRow& row) {
    // Keeps the first row; a corrupt one throws through the query to load's caller.
    if (!stored) stored = decode(row);
  });
  return stored;
}

}  // namespace kestrova
