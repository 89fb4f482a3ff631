#pragma once

// A small model of the Mac's side of the V3 protocol for the store's tests: a tree of records with
// a change log, whose listing pages and change pages are taken at the moment they are asked for.
// Children are paged by identifier; every change takes the next sequence number and bumps the
// version of the folders it touches, as the agent's index does.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/v3/V3ChangesResponse.h"
#include "core/v3/V3ListResponse.h"

namespace kestrova::testing {

class ScriptedProviderServer {
 public:
  static constexpr const char* epoch = "epoch-1";

  ScriptedProviderServer() { add(ItemID("root"), std::nullopt, "Root", V3ItemKind::folder); }

  V3Anchor anchor() const { return V3Anchor(epoch, seq_); }

  const V3ItemRecord& record(const std::string& id) const { return items_.at(id); }

  void create(const std::string& id, const std::string& parent, const std::string& name,
              V3ItemKind kind = V3ItemKind::file) {
    const auto& created = add(ItemID(id), ItemID(parent), name, kind);
    log(V3Change{.op = V3ChangeOp::created, .itemID = created.itemID, .seq = created.seq, .parentID = created.parentID,
                 .item = created});
  }

  void rename(const std::string& id, const std::string& name) {
    auto& item = items_.at(id);
    item.name = name;
    touch(item);
    touchFolder(*item.parentID);
    log(V3Change{.op = V3ChangeOp::updated, .itemID = item.itemID, .seq = item.seq, .parentID = item.parentID,
                 .item = item});
  }

  void move(const std::string& id, const std::string& newParent) {
    auto& item = items_.at(id);
    const auto previous = item.parentID;
    item.parentID = ItemID(newParent);
    touch(item);
    touchFolder(*previous);
    touchFolder(*item.parentID);
    log(V3Change{.op = V3ChangeOp::moved, .itemID = item.itemID, .seq = item.seq, .parentID = item.parentID,
                 .previousParentID = previous, .item = item});
  }

  // Removes the item and everything below it; the feed reports the item alone.
  void remove(const std::string& id) {
    const auto parent = items_.at(id).parentID;
    std::vector<std::string> doomed{id};
    for (std::size_t index = 0; index < doomed.size(); ++index) {
      for (const auto& [childID, child] : items_) {
        if (child.parentID == ItemID(doomed[index])) doomed.push_back(childID);
      }
    }
    for (const auto& itemID : doomed) items_.erase(itemID);
    ++seq_;
    touchFolder(*parent);
    log(V3Change{.op = V3ChangeOp::deleted, .itemID = ItemID(id), .seq = seq_, .parentID = parent});
  }

  std::vector<V3ItemRecord> children(const std::string& folder) const {
    std::vector<V3ItemRecord> found;
    for (const auto& [itemID, item] : items_) {
      if (item.parentID == ItemID(folder)) found.push_back(item);
    }
    return found;  // the map keeps them by identifier
  }

  // The page after `cursor` (an identifier), taken now.
  V3ListResponse list(const std::string& folder, const std::optional<V3Cursor>& cursor, std::size_t pageSize) const {
    V3ListResponse page{.folder = items_.at(folder), .pageAnchor = anchor()};
    auto all = children(folder);
    auto start = all.begin();
    if (cursor) {
      start = std::find_if(all.begin(), all.end(),
                           [&](const V3ItemRecord& item) { return item.itemID.rawValue() > cursor->rawValue(); });
    }
    const auto stop = all.end() - start > static_cast<std::ptrdiff_t>(pageSize) ? start + pageSize : all.end();
    page.items.assign(start, stop);
    if (stop != all.end()) page.nextCursor = V3Cursor::fromRawValue(page.items.back().itemID.rawValue());
    return page;
  }

  V3ChangesResponse changesSince(std::int64_t since) const {
    V3ChangesResponse page{.anchor = anchor()};
    for (const auto& change : log_) {
      if (change.seq > since) page.changes.push_back(change);
    }
    return page;
  }

 private:
  const V3ItemRecord& add(const ItemID& itemID, std::optional<ItemID> parent, const std::string& name,
                          V3ItemKind kind) {
    V3ItemRecord record{.itemID = itemID, .parentID = std::move(parent), .rootID = RootID("root-1"), .name = name,
                        .kind = kind, .modifiedAt = 1'700'000'000, .generation = 0};
    if (kind != V3ItemKind::file) record.childCount = 0;
    auto& stored = items_.insert_or_assign(itemID.rawValue(), record).first->second;
    touch(stored);
    if (stored.kind != V3ItemKind::file) stored.folderVersion = V3FolderVersion(epoch, stored.seq);
    if (stored.parentID) touchFolder(*stored.parentID);
    return stored;
  }

  void touch(V3ItemRecord& item) {
    item.seq = ++seq_;
    ++item.generation;
  }

  // A folder's own record changes with its contents: its version moves to the change's seq.
  void touchFolder(const ItemID& folderID) {
    auto& folder = items_.at(folderID.rawValue());
    folder.folderVersion = V3FolderVersion(epoch, seq_);
    folder.childCount = static_cast<std::int64_t>(children(folderID.rawValue()).size());
  }

  void log(V3Change change) { log_.push_back(std::move(change)); }

  std::int64_t seq_ = 0;
  std::map<std::string, V3ItemRecord> items_;  // by identifier text
  std::vector<V3Change> log_;
};

}  // namespace kestrova::testing
