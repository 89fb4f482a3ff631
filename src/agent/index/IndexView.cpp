/*
 * Reads items, folder pages, paths and totals from the index database and shows only what belongs
 * to a served root. Single-row lookups go through servedRow, which treats an item of any other
 * root as absent, while paged queries carry the same condition in their SQL, so that the limit
 * counts served rows only. Helpers that follow a row ID, such as childCount, parentRowOf and
 * relativeComponents, do not repeat the check. record turns rows into V3 records, and validateMove
 * combines the lookups with the name check before a move. Climbs through parent rows are bounded.
 */
#include "agent/index/IndexView.h"

#include <algorithm>

#include "agent/index/SQLiteItemIndexCounts.h"
#include "core/v3/V3Epoch.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

namespace {

// Parent chains longer than this are treated as broken, so a damaged chain cannot loop for ever.
constexpr std::size_t maxChainLength = 4096;

// Built once, on the first call. The trailing space lets callers append their WHERE clause
// directly.
const std::string& selectColumns() {
  static const std::string text = "SELECT " + std::string(IndexItemRow::columns) + " FROM items ";
  return text;
}

const std::string& rowByRowIDSQL() {
  static const std::string text = selectColumns() + "WHERE rowid = ?";
  return text;
}

const std::string& rowByItemIDSQL() {
  static const std::string text = selectColumns() + "WHERE item_id = ?";
  return text;
}

const std::string& childByNameSQL() {
  static const std::string text = selectColumns() + "WHERE parent_rowid = ? AND name = ?";
  return text;
}

const std::string& childrenSQL() {
  static const std::string text = selectColumns() + "WHERE parent_rowid = ?";
  return text;
}

// Gives 0 when the query finds no row, so the child count of an unknown row is 0 rather than an
// error.
std::int64_t countOf(IndexDatabase& database, std::string_view sql, const std::vector<IndexValue>& values) {
  return database.first(sql, values, [](const IndexRow& row) { return row.integer(0); }).value_or(0);
}

}  // namespace

IndexView::IndexView(IndexDatabase& database, std::string epoch, const std::vector<IndexRootContext>& roots,
                     const V3NameRules& rules)
    : database_(database), epoch_(std::move(epoch)), roots_(roots), rules_(rules) {}

// Returns a pointer into the view's root list, or null when the root is not served.
const IndexRootContext* IndexView::rootContext(const RootID& rootID) const {
  for (const auto& root : roots_) {
    if (root.rootID == rootID) return &root;
  }
  return nullptr;
}

// Three roots give "root_id IN (?, ?, ?)", and the values must come from appendServedRootValues.
// Without roots the condition is the constant 0, which matches no row and takes no values.
std::string IndexView::servedRootsCondition() const {
  if (roots_.empty()) return "0";
  std::string condition = "root_id IN (?";
  for (std::size_t at = 1; at < roots_.size(); ++at) condition += ", ?";
  condition += ")";
  return condition;
}

void IndexView::appendServedRootValues(std::vector<IndexValue>& values) const {
  for (const auto& root : roots_) values.emplace_back(root.rootID.rawValue());
}

// An item of an unserved root gives the same empty result as a missing one, so callers cannot tell
// the two apart.
std::optional<IndexItemRow> IndexView::servedRow(std::string_view sql, const std::vector<IndexValue>& values) {
  auto found = database_.first(sql, values, [](const IndexRow& row) { return IndexItemRow::read(row); });
  if (found && !isServed(found->rootID)) return std::nullopt;
  return found;
}

std::optional<IndexItemRow> IndexView::row(std::int64_t rowID) { return servedRow(rowByRowIDSQL(), {rowID}); }

std::optional<IndexItemRow> IndexView::row(const ItemID& itemID) {
  return servedRow(rowByItemIDSQL(), {itemID.rawValue()});
}

// Compares the name in SQL and does not apply the name rules, unlike checkName.
std::optional<IndexItemRow> IndexView::child(std::int64_t parentRowID, std::string_view name) {
  return servedRow(childByNameSQL(), {parentRowID, std::string(name)});
}

// The query has no ORDER BY, so callers must not rely on the order of the rows.
std::vector<IndexItemRow> IndexView::children(std::int64_t parentRowID) {
  std::vector<IndexItemRow> rows;
  database_.query(childrenSQL(), {parentRowID}, [&](const IndexRow& row) {
    auto item = IndexItemRow::read(row);
    if (isServed(item.rootID)) rows.push_back(std::move(item));
    return true;
  });
  return rows;
}

// Empty for a missing row ID, an unknown row, blank ID text or an unserved root. The texts are
// tested before an ID is built from them.
std::optional<ItemID> IndexView::itemIDOfRow(std::optional<std::int64_t> rowID) {
  if (!rowID) return std::nullopt;
  std::optional<ItemID> itemID;
  database_.query("SELECT item_id, root_id FROM items WHERE rowid = ?", {*rowID}, [&](const IndexRow& row) {
    const std::string itemText = row.text(0);
    const std::string rootText = row.text(1);
    if (!itemText.empty() && !rootText.empty() && isServed(RootID(rootText))) itemID.emplace(itemText);
    return false;
  });
  return itemID;
}

// Reads the count stored in the folder's own row instead of counting its children.
std::int64_t IndexView::childCount(std::int64_t rowID) {
  return countOf(database_, "SELECT child_count FROM items WHERE rowid = ?", {rowID});
}

IndexItemRow IndexView::folderRow(const ItemID& itemID) {
  auto found = row(itemID);
  if (!found) throw V3Error::notFound(itemID);
  if (!found->isFolderLike()) throw V3Error(V3ErrorCode::notAFolder, itemID);
  return std::move(*found);
}

// The rows need no further root check, because the query already restricts them to served roots.
std::vector<IndexItemRow> IndexView::keysetPage(std::optional<std::int64_t> parentRowID,
                                                const std::optional<V3CursorPosition>& after, std::int64_t limit,
                                                std::string_view extraFilter,
                                                const std::vector<IndexValue>& extraValues) {
  const KeysetQuery query = keysetQuery(parentRowID, after, limit, extraFilter, extraValues);
  std::vector<IndexItemRow> rows;
  database_.query(query.sql, query.values, [&](const IndexRow& row) {
    rows.push_back(IndexItemRow::read(row));
    return true;
  });
  return rows;
}

// Conditions and values are appended in step, because the placeholders are bound by position and
// the limit comes last. An extra filter must bring as many values as it has placeholders, and one
// that contains OR needs its own parentheses, since the conditions are joined with AND. Without a
// parent row the page ranges over all served items.
IndexView::KeysetQuery IndexView::keysetQuery(std::optional<std::int64_t> parentRowID,
                                              const std::optional<V3CursorPosition>& after, std::int64_t limit,
                                              std::string_view extraFilter,
                                              const std::vector<IndexValue>& extraValues) {
  std::vector<std::string> conditions;
  std::vector<IndexValue> values;
  if (parentRowID) {
    conditions.emplace_back("parent_rowid = ?");
    values.emplace_back(*parentRowID);
  }
  conditions.push_back(servedRootsCondition());
  appendServedRootValues(values);
  if (!extraFilter.empty()) {
    conditions.emplace_back(extraFilter);
    values.insert(values.end(), extraValues.begin(), extraValues.end());
  }
  if (after) {
    // exactKey is given a way to read the row's stored sort key. When it yields a key, the page
    // can start strictly after that row.
    const auto exactKey = after->exactKey([&](std::int64_t rowID) {
      return database_.first("SELECT sort_key FROM items WHERE rowid = ?", {rowID},
                             [](const IndexRow& row) { return row.blob(0); });
    });
    if (exactKey) {
      // The row ID breaks ties between equal sort keys: after (k, 7) the row (k, 9) follows, while
      // (k, 5) and (k, 7) do not.
      conditions.emplace_back("(sort_key, rowid) > (?, ?)");
      values.emplace_back(*exactKey);
      values.emplace_back(after->rowID);
    } else {
      // The cut key no longer leads to its row: resume at the prefix, repeating rather than skipping.
      conditions.emplace_back("sort_key >= ?");
      values.emplace_back(after->sortKey);
    }
  }
  values.emplace_back(limit);

  std::string sql = selectColumns() + "WHERE ";
  for (std::size_t at = 0; at < conditions.size(); ++at) {
    if (at > 0) sql += " AND ";
    sql += conditions[at];
  }
  // The order must be the one that the cursor comparison uses, or pages would overlap or leave
  // gaps.
  sql += " ORDER BY sort_key, rowid LIMIT ?";
  return KeysetQuery{std::move(sql), std::move(values)};
}

// Lists the nearest parent first and leaves out the row itself. A missing or unserved parent ends
// the list early without an error.
std::vector<IndexItemRow> IndexView::ancestorRows(const IndexItemRow& row) {
  std::vector<IndexItemRow> ancestors;
  std::optional<std::int64_t> next = row.parentRowID;
  while (next) {
    auto parent = this->row(*next);
    if (!parent) break;
    next = parent->parentRowID;
    ancestors.push_back(std::move(*parent));
    if (ancestors.size() > maxChainLength) break;
  }
  return ancestors;
}

// Looks up the parent's ID with a query of its own; a caller that already knows the ID can use the
// other overload and save it.
V3ItemRecord IndexView::record(const IndexItemRow& row) { return record(row, itemIDOfRow(row.parentRowID)); }

V3ItemRecord IndexView::record(const IndexItemRow& row, const std::optional<ItemID>& parentID) {
  std::optional<std::int64_t> childCount;
  std::optional<V3FolderVersion> folderVersion;
  if (row.isFolderLike()) {
    // An absent count means the folder has not been listed yet, which differs from a listed folder
    // with 0 children.
    if (row.listedAt) childCount = this->childCount(row.rowID);
    // A damaged meta row could hold an epoch that no folder version may carry; refuse the record
    // rather than build an invalid one.
    if (!V3Epoch::isValid(epoch_) || row.versionSeq < 0) throw V3Error(V3ErrorCode::internalError, row.itemID);
    folderVersion.emplace(epoch_, row.versionSeq);
  }
  return V3ItemRecord{
      .itemID = row.itemID,
      .parentID = parentID,
      .rootID = row.rootID,
      .name = row.name,
      .kind = row.kind,
      .size = row.size,
      .modifiedAt = row.mtime,
      .contentHash = row.contentHash,
      .generation = row.generation,
      .seq = row.seq,
      .childCount = childCount,
      .folderVersion = std::move(folderVersion),
  };
}

// Climbs to the root or to the first cached ancestor, then builds the names downward and caches
// each step. After resolving a/b the cache holds a and a/b, so a/c takes just one query. A broken
// or overlong chain gives no result and adds nothing to the cache.
std::optional<std::vector<std::string>> IndexView::relativeComponents(std::int64_t rowID, ComponentsCache& cache) {
  if (const auto cached = cache.find(rowID); cached != cache.end()) return cached->second;
  std::vector<std::pair<std::int64_t, std::string>> walked;  // from the start row upward
  std::vector<std::string> base;
  std::int64_t current = rowID;
  while (true) {
    if (const auto cached = cache.find(current); cached != cache.end()) {
      base = cached->second;
      break;
    }
    struct Step {
      std::optional<std::int64_t> parent;
      std::string name;
    };
    const auto step =
        database_.first("SELECT parent_rowid, name FROM items WHERE rowid = ?", {current}, [](const IndexRow& row) {
          return Step{row.optionalInteger(0), row.text(1)};
        });
    if (!step) return std::nullopt;
    if (!step->parent) {
      // The root's own row: its name is the display name, never part of a path.
      cache[current] = {};
      break;
    }
    walked.emplace_back(current, step->name);
    if (walked.size() > maxChainLength) return std::nullopt;
    current = *step->parent;
  }
  std::vector<std::string> components = std::move(base);
  // The steps were collected from the bottom up, so they are read in reverse, and each row on the
  // way is cached with the path down to it.
  for (auto pair = walked.rbegin(); pair != walked.rend(); ++pair) {
    components.push_back(pair->second);
    cache[pair->first] = components;
  }
  return components;
}

// An unserved root and a broken parent chain raise different errors: rootUnavailable and
// internalError.
std::filesystem::path IndexView::url(const IndexItemRow& row) {
  const IndexRootContext* root = rootContext(row.rootID);
  if (root == nullptr) throw V3Error(V3ErrorCode::rootUnavailable, row.itemID);
  ComponentsCache cache;
  const auto components = relativeComponents(row.rowID, cache);
  if (!components) throw V3Error(V3ErrorCode::internalError, row.itemID);
  return root->urlFor(*components);
}

V3IndexStatus IndexView::status() {
  // Any value other than "done", a missing one included, reports the index as still crawling.
  const bool done = database_.meta("crawl_state") == std::optional<std::string>("done");
  V3IndexStatus status{.state = done ? V3IndexState::ready : V3IndexState::crawling};
  // The totals kept per root as rows change: the same as counting the served roots' rows, at a
  // cost that does not grow with them.
  for (const auto& root : SQLiteItemIndexCounts::read(database_)) {
    if (!isServed(RootID(root.rootID))) continue;
    status.itemCount += root.items;
    status.listedFolderCount += root.listedFolders;
  }
  return status;
}

// The name itself is checked before the siblings. `excluding` names a row that may keep the same
// name, which lets an item be renamed to another spelling of its own name.
void IndexView::checkName(std::string_view name, V3ItemKind kind, const IndexItemRow& parent,
                          std::optional<std::int64_t> excluding) {
  if (const auto problem = rules_.problem(name, kind)) throw V3Error::nameInvalid(*problem);
  // Siblings whose key equals the folder form or the file form of the name: only these can be the
  // same name under rules that ignore case and normalisation.
  bool collides = false;
  // Both key forms are asked for because a file and a folder of the same name collide too. The
  // keys only narrow the candidates; sameName decides.
  database_.query("SELECT rowid, name FROM items WHERE parent_rowid = ? AND (sort_key = ? OR sort_key = ?)",
                  {parent.rowID, V3SortKey::make(name, V3ItemKind::folder), V3SortKey::make(name, V3ItemKind::file)},
                  [&](const IndexRow& row) {
                    if (excluding && row.integer(0) == *excluding) return true;
                    collides = rules_.sameName(row.text(1), name);
                    return !collides;
                  });
  if (collides) throw V3Error(V3ErrorCode::nameExists);
}

// An unknown row and a root both give an empty result, so a climb ends at either.
std::optional<std::int64_t> IndexView::parentRowOf(std::int64_t rowID) {
  return database_
      .first("SELECT parent_rowid FROM items WHERE rowid = ?", {rowID},
             [](const IndexRow& row) { return row.optionalInteger(0); })
      .value_or(std::nullopt);
}

// Checks that the item exists and is not a root, that the destination is a folder of the same root
// and does not lie inside the item, and that the name is free there. Returns the item first and
// the destination second.
std::pair<IndexItemRow, IndexItemRow> IndexView::validateMove(const ItemID& itemID, const ItemID& destinationID,
                                                              std::string_view name) {
  auto item = row(itemID);
  if (!item) throw V3Error::notFound(itemID);
  if (!item->parentRowID) throw V3Error::conflict(itemID, V3ErrorDetail::rootItem);
  IndexItemRow destination = folderRow(destinationID);
  if (destination.rootID != item->rootID) throw V3Error::conflict(itemID, V3ErrorDetail::crossRoot);

  // The climb starts at the destination itself, so moving a folder into itself is a cycle too.
  // Moving a into a/b meets b, then a, and is refused.
  std::optional<std::int64_t> walk = destination.rowID;
  for (std::size_t steps = 0; walk && steps <= maxChainLength; ++steps) {
    if (*walk == item->rowID) throw V3Error::conflict(itemID, V3ErrorDetail::cycle);
    walk = parentRowOf(*walk);
  }
  // The item's own row is excluded, so a move that stays in the same folder does not collide with
  // itself.
  checkName(name, item->kind, destination, item->rowID);
  return {std::move(*item), std::move(destination)};
}

}  // namespace kestrova
