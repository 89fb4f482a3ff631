/*
 * Reads and writes one folder's listing record through two fixed SQL statements keyed by item_id.
 * Both directions work by position: load takes result columns by their index in kSelect, and save
 * binds values in the column order of kUpsert. A column added to either statement therefore needs
 * its counterpart at the same place in the matching method. No state is kept between calls, and
 * errors pass straight to the caller.
 */
#include "phone/store/ProviderFolderTable.h"

#include <string>

namespace kestrova {
namespace {

// Result columns count from 0, so server_version is 0 and completed_generation is 8; load relies
// on these numbers.
const std::string kSelect =
    "SELECT server_version, listing_state, listing_generation, next_cursor, max_page_anchor, pending_version,\n"
    "  last_page_written, needs_revalidation, completed_generation FROM folders WHERE item_id = ?";

// Ten placeholders match ten columns. The conflict clause needs item_id to be unique in the table
// and takes the nine other columns from the row that could not be inserted.
const std::string kUpsert =
    "INSERT INTO folders(item_id, server_version, listing_state, listing_generation, next_cursor, max_page_anchor,\n"
    "  pending_version, last_page_written, needs_revalidation, completed_generation)\n"
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(item_id) DO UPDATE SET server_version = excluded.server_version, "
    "listing_state = excluded.listing_state, listing_generation = excluded.listing_generation, "
    "next_cursor = excluded.next_cursor, max_page_anchor = excluded.max_page_anchor, "
    "pending_version = excluded.pending_version, last_page_written = excluded.last_page_written, "
    "needs_revalidation = excluded.needs_revalidation, completed_generation = excluded.completed_generation";

std::optional<V3FolderVersion> folderVersion(const std::optional<std::string>& text) {
  return text ? V3FolderVersion::fromText(*text) : std::nullopt;
}

// Binds the description() text, which is the form load hands to fromText.
template <class T>
SQLiteValue described(const std::optional<T>& value) {
  return value ? SQLiteValue(value->description()) : SQLiteValue(nullptr);
}

}  // namespace

std::optional<ProviderFolderRow> ProviderFolderTable::load(ProviderSQLiteConnection& connection,
                                                            const ItemID& folderID) {
  std::optional<ProviderFolderRow> folder;
  connection.query(kSelect, {folderID.rawValue()}, [&](const ProviderSQLRow& row) {
    if (folder) return;
    // Checked before the record is built: a stored 4 throws out of the callback, and load returns
    // nothing half filled.
    const auto state = providerListingStateFromRawValue(row.integer(1));
    if (!state) throw ProviderStoreError::corruptRow("folders");
    const auto cursor = row.optionalText(3);
    const auto anchor = row.optionalText(4);
    folder = ProviderFolderRow{
        .serverVersion = folderVersion(row.optionalText(0)),
        .state = *state,
        .generation = row.integer(2),
        .nextCursor = cursor ? V3Cursor::fromRawValue(*cursor) : std::nullopt,
        .maxPageAnchor = anchor ? V3Anchor::fromText(*anchor) : std::nullopt,
        .pendingVersion = folderVersion(row.optionalText(5)),
        .lastPageWritten = row.integer(6) != 0,
        .needsRevalidation = row.integer(7) != 0,
        .completedGeneration = row.integer(8),
    };
  });
  return folder;
}

void ProviderFolderTable::save(ProviderSQLiteConnection& connection, const ItemID& folderID,
                               const ProviderFolderRow& folder) {
  // The order must follow the column list of kUpsert, since SQL matches these values by position
  // alone.
  connection.run(kUpsert, {
                              folderID.rawValue(),
                              described(folder.serverVersion),
                              static_cast<std::int64_t>(folder.state),
                              folder.generation,
                              folder.nextCursor ? SQLiteValue(folder.nextCursor->rawValue()) : SQLiteValue(nullptr),
                              described(folder.maxPageAnchor),
                              described(folder.pendingVersion),
                              folder.lastPageWritten ? 1 : 0,
                              folder.needsRevalidation ? 1 : 0,
                              folder.completedGeneration,
                          });
}

}  // namespace kestrova
