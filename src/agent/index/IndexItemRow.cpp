/*
 * Builds an item from one result row of the items table and compares two items field by field.
 * Columns are taken by number, so the numbers in read() and the column list in the header must
 * change together. Damaged identifiers stop the read with an exception, so no partly filled item
 * reaches the caller.
 */
#include "agent/index/IndexItemRow.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

// The row ID serves only to name the damaged row in the error message.
std::string nonEmptyText(const IndexRow& row, int column, std::int64_t rowID) {
  std::string text = row.text(column);
  if (text.empty()) {
    throw IndexDatabaseError(indexCorruptCode, "items row " + std::to_string(rowID) + " has an empty identifier");
  }
  return text;
}

// Comparing bytes first spares the normalization when the texts are identical.
bool canonicallyEqual(const std::string& left, const std::string& right) {
  return left == right || UnicodeText::nfc(left) == UnicodeText::nfc(right);
}

// Two absent values are equal, but an absent value and an empty string are not.
bool canonicallyEqual(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  if (!left || !right) return left.has_value() == right.has_value();
  return canonicallyEqual(*left, *right);
}

}  // namespace

// Must stay the inverse of kindCode(), which stores the enumerator's own number: reordering the
// enum would make stored rows read back as another kind.
V3ItemKind IndexItemRow::kindOfCode(std::int64_t code) {
  if (code == 0) return V3ItemKind::folder;
  if (code == 1) return V3ItemKind::package;
  return V3ItemKind::file;
}

IndexItemRow IndexItemRow::read(const IndexRow& row) {
  // Read ahead of the other columns because both identifier checks need it for their message.
  const std::int64_t rowID = row.integer(0);
  // Designated initializers must follow the order in which the struct declares its fields.
  return IndexItemRow{
      .rowID = rowID,
      .itemID = ItemID(nonEmptyText(row, 1, rowID)),
      .rootID = RootID(nonEmptyText(row, 2, rowID)),
      .parentRowID = row.optionalInteger(3),
      .name = row.text(4),
      .sortKey = row.blob(5),
      .kind = kindOfCode(row.integer(6)),
      .size = row.integer(7),
      .mtime = row.integer(8),
      .contentHash = row.optionalText(9),
      .generation = row.integer(10),
      .seq = row.integer(11),
      .fileKey = row.optionalText(12),
      .birth = row.optionalText(13),
      .versionSeq = row.integer(14),
      .listedAt = row.optionalInteger(15),
  };
}

// Bookkeeping fields count too: the same item read before and after its generation goes from 3 to
// 4 is unequal. Sort keys get no normalization, so names that match only canonically still need
// equal sort keys for the rows to be equal.
bool operator==(const IndexItemRow& left, const IndexItemRow& right) {
  return left.rowID == right.rowID && left.itemID == right.itemID && left.rootID == right.rootID &&
         left.parentRowID == right.parentRowID && canonicallyEqual(left.name, right.name) &&
         left.sortKey == right.sortKey && left.kind == right.kind && left.size == right.size &&
         left.mtime == right.mtime && canonicallyEqual(left.contentHash, right.contentHash) &&
         left.generation == right.generation && left.seq == right.seq &&
         canonicallyEqual(left.fileKey, right.fileKey) && canonicallyEqual(left.birth, right.birth) &&
         left.versionSeq == right.versionSeq && left.listedAt == right.listedAt;
}

}  // namespace kestrova
