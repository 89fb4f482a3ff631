#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/index/IndexDatabase.h"
#include "agent/index/IndexItemRow.h"
#include "agent/index/IndexRootContext.h"
#include "core/v3/V3CursorPosition.h"
#include "core/v3/V3IndexStatus.h"
#include "core/v3/V3ItemRecord.h"
#include "core/v3/V3NameRules.h"

namespace kestrova {

// The read layer of the folder index over one connection: keyset pages in sort-key order, row and
// child lookups, ancestor chains, paths on disk, the index status, the name and move checks that
// guard mutations, and the V3 record of a row. Built per operation over a pooled reader (inside
// its read transaction) or over the writer (under the index's lock); it takes no locks itself.
//
// The view answers only for the served roots: rows of a root that is no longer served stay in the
// database but are invisible here (lookups give nothing, pages and counts leave them out), so a
// folder the user stopped sharing is never shown to a phone.
//
// SQLite failures throw IndexDatabaseError; protocol refusals throw V3Error.
class IndexView {
 public:
  using ComponentsCache = std::unordered_map<std::int64_t, std::vector<std::string>>;

  // `roots` and `rules` must outlive the view (the index keeps them for its lifetime).
  IndexView(IndexDatabase& database, std::string epoch, const std::vector<IndexRootContext>& roots,
            const V3NameRules& rules);

  IndexDatabase& database() const { return database_; }
  const std::string& epoch() const { return epoch_; }
  const std::vector<IndexRootContext>& roots() const { return roots_; }
  const V3NameRules& rules() const { return rules_; }

  // At most `limit` rows in ascending (sort_key, rowid) order: the children of `parentRowID` (all
  // rows when absent) that also satisfy `extraFilter`, strictly after `after`. `extraFilter` is a
  // fixed program text with "?" placeholders for `extraValues`, never outside input. A cut cursor
  // key resumes exactly when the row it names still has the key it was cut from; otherwise the page
  // restarts at the first key at or after the cut key, so rows may repeat but none is skipped.
  // A folder's page is one range of the items_page index, which holds every column a row reads:
  // its cost does not grow with the folder.
  std::vector<IndexItemRow> keysetPage(std::optional<std::int64_t> parentRowID,
                                       const std::optional<V3CursorPosition>& after, std::int64_t limit,
                                       std::string_view extraFilter = {},
                                       const std::vector<IndexValue>& extraValues = {});
  // The statement keysetPage runs for the same arguments, with its values (its query plan is what
  // keeps a page's cost flat).
  struct KeysetQuery {
    std::string sql;
    std::vector<IndexValue> values;
  };
  KeysetQuery keysetQuery(std::optional<std::int64_t> parentRowID, const std::optional<V3CursorPosition>& after,
                          std::int64_t limit, std::string_view extraFilter = {},
                          const std::vector<IndexValue>& extraValues = {});

  // The rows above `row`, nearest first, up to the root's row when the chain is whole; at most 4097.
  std::vector<IndexItemRow> ancestorRows(const IndexItemRow& row);

  // The V3 record of `row`; the parent identifier is looked up from the row. A folder or package
  // carries a folder version and, once listed, its child count.
  V3ItemRecord record(const IndexItemRow& row);
  // The same with the parent identifier given (absent: the record has no parent).
  V3ItemRecord record(const IndexItemRow& row, const std::optional<ItemID>& parentID);

  std::optional<IndexItemRow> row(std::int64_t rowID);
  std::optional<IndexItemRow> row(const ItemID& itemID);
  // The child with exactly this name (bytes compared, no normalisation).
  std::optional<IndexItemRow> child(std::int64_t parentRowID, std::string_view name);
  // Every child, in no particular order.
  std::vector<IndexItemRow> children(std::int64_t parentRowID);
  std::optional<ItemID> itemIDOfRow(std::optional<std::int64_t> rowID);
  // Children of a row the caller already holds (so it belongs to a served root), as the table
  // keeps them counted: one row read, however many children there are.
  std::int64_t childCount(std::int64_t rowID);

  // The row of a folder or package; V3Error notFound or notAFolder, carrying `itemID`.
  IndexItemRow folderRow(const ItemID& itemID);

  const IndexRootContext* rootContext(const RootID& rootID) const;
  bool isServed(const RootID& rootID) const { return rootContext(rootID) != nullptr; }

  // The names from below the root down to the row; nothing when the chain does not reach a root
  // or is longer than 4096. Fills `cache` for every row on the way.
  std::optional<std::vector<std::string>> relativeComponents(std::int64_t rowID, ComponentsCache& cache);
  // Where the row is on disk. V3Error rootUnavailable when its root is not served, internalError
  // when its path cannot be rebuilt.
  std::filesystem::path url(const IndexItemRow& row);

  // ready once "crawl_state" is "done"; counts of the served roots' rows and listed folders.
  V3IndexStatus status();

  // Throws V3Error nameInvalid (detail: the problem) when the rules refuse `name` for `kind`, or
  // nameExists when a child of `parent` other than `excluding` has the same name under the rules.
  void checkName(std::string_view name, V3ItemKind kind, const IndexItemRow& parent,
                 std::optional<std::int64_t> excluding);

  // The item's row and the destination's row when moving `itemID` into `destinationID` as `name`
  // is allowed; otherwise the first of: notFound (item), conflict "rootItem", notFound/notAFolder
  // (destination), conflict "crossRoot", conflict "cycle", and the name check.
  std::pair<IndexItemRow, IndexItemRow> validateMove(const ItemID& itemID, const ItemID& destinationID,
                                                     std::string_view name);

 private:
  std::optional<IndexItemRow> servedRow(std::string_view sql, const std::vector<IndexValue>& values);
  // "root_id IN (?, ...)" over the served roots ("0" when none) and its values.
  std::string servedRootsCondition() const;
  void appendServedRootValues(std::vector<IndexValue>& values) const;
  std::optional<std::int64_t> parentRowOf(std::int64_t rowID);

  IndexDatabase& database_;
  std::string epoch_;
  const std::vector<IndexRootContext>& roots_;
  const V3NameRules& rules_;
};

}  // namespace kestrova
