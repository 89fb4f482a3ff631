#pragma once

#include <filesystem>
#include <string>

#include "IndexTestSupport.h"
#include "agent/index/SQLiteItemIndex.h"

namespace kestrova::indextest {

// Changes made the way the agent's file routes make them: through mutate(), with the folders
// whose contents change locked. `at` is where the object now lies on disk (it need not exist).
inline V3MutationEffect create(SQLiteItemIndex& index, const ItemID& parent, const std::string& name,
                               V3ItemKind kind = V3ItemKind::file, const std::filesystem::path& at = "/nonexistent") {
  return index.mutate({parent}, [&](AgentIndexMutation& mutation) { return mutation.created(parent, name, kind, at); });
}

inline V3MutationEffect move(SQLiteItemIndex& index, const ItemID& item, const ItemID& from, const ItemID& to,
                             const std::string& name) {
  return index.mutate({from, to}, [&](AgentIndexMutation& mutation) { return mutation.moved(item, to, name); });
}

inline V3MutationEffect remove(SQLiteItemIndex& index, const ItemID& item, const ItemID& parent) {
  return index.mutate({parent}, [&](AgentIndexMutation& mutation) { return mutation.deleted(item); });
}

inline V3MutationEffect replace(SQLiteItemIndex& index, const ItemID& item, const ItemID& parent,
                                const std::filesystem::path& at = "/nonexistent") {
  return index.mutate({parent}, [&](AgentIndexMutation& mutation) { return mutation.replacedContent(item, at); });
}

// Stamps a folder row as listed, as a finished listing would.
inline void markListed(SQLiteItemIndex& index, std::int64_t rowID) {
  index.write([&] { index.writer().run("UPDATE items SET listed_at = 1700000000 WHERE rowid = ?", {rowID}); });
}

inline std::int64_t scalar(SQLiteItemIndex& index, const std::string& sql, const std::vector<IndexValue>& values = {}) {
  std::lock_guard guard(index.lock());
  return index.writer().first(sql, values, [](const IndexRow& row) { return row.integer(0); }).value_or(-1);
}

inline std::int64_t journalCount(SQLiteItemIndex& index) { return scalar(index, "SELECT COUNT(*) FROM journal"); }

// Gives the index a new epoch, as a rebuilt index would have.
inline void changeEpoch(SQLiteItemIndex& index, const std::string& epoch) {
  index.write([&] { index.writer().setMeta("epoch", epoch); });
  index.loadState();
}

}  // namespace kestrova::indextest
