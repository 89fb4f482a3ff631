#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "phone/store/ProviderSQLRow.h"
#include "phone/store/ProviderSQLiteConnection.h"
#include "phone/store/ProviderStoredItem.h"

namespace kestrova {

// The mapping between an item and its row of the `items` table.
//
//   column               written from                         read back
//   item_id, root_id     record identifiers                   empty text is a corrupt row
//   parent_id            record.parentID, NULL for a root     NULL none; empty text corrupt
//   name                 record.name                          NULL reads as ""
//   sort_key             V3SortKey::make(name, kind)          not read
//   kind                 0 folder, 1 package, 2 file          anything else is a corrupt row
//   size, mtime, generation, seq                               as written
//   content_hash, child_count, cached_content_path            NULL is none
//   folder_version       "<epoch>.<seq>", NULL for none       text that does not parse is corrupt
//   sync_state           the SyncState's name                 NULL or an unknown name is synced
//   local_only, materialized   1 or 0                         any non-zero value is true
//   last_used_at         never written                        never read
//   seen_generation      the seen generation                  NULL is none
//
// Corrupt rows throw ProviderStoreError::corruptRow("items").
struct ProviderItemTable {
  // The 17 columns every item query selects, in the order decode() reads them: item_id through
  // seen_generation without sort_key and last_used_at.
  static const std::string& columns();

  // Upserts every column but last_used_at, which an existing row keeps.
  static void write(ProviderSQLiteConnection& connection, const ProviderLocalItem& item,
                    std::optional<std::int64_t> seenGeneration);
  // A row selected with columns().
  static ProviderStoredItem decode(const ProviderSQLRow& row);
  static std::optional<ProviderStoredItem> load(ProviderSQLiteConnection& connection, const ItemID& itemID);
};

}  // namespace kestrova
