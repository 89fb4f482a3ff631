#pragma once

#include <optional>

#include "core/records/Identifier.h"
#include "phone/store/ProviderFolderRow.h"
#include "phone/store/ProviderSQLiteConnection.h"

namespace kestrova {

// The mapping between a folder's listing record and its row of the `folders` table. Versions,
// cursor and anchor are kept in their text forms, NULL for none; text that does not parse reads as
// none. A listing_state outside 0 to 3 throws ProviderStoreError::corruptRow("folders").
// validated_at is neither written nor read here.
struct ProviderFolderTable {
  // Nothing when the folder has no row.
  static std::optional<ProviderFolderRow> load(ProviderSQLiteConnection& connection, const ItemID& folderID);
  // Upserts the row; validated_at of an existing row is kept.
  static void save(ProviderSQLiteConnection& connection, const ItemID& folderID, const ProviderFolderRow& folder);
};

}  // namespace kestrova
