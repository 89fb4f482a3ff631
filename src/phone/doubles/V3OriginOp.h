#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3ItemKind.h"

namespace kestrova {

// One change made at the origin, outside the V3 routes: what a file event would report to the
// agent. InMemoryAgentItemIndex::applyOriginBatch applies a list of them as one batch. Build one
// with the named makers; fields a kind does not use are left at their defaults.
struct V3OriginOp {
  enum class Kind { create, update, move, deleteItem };

  Kind kind = Kind::create;
  ItemID itemID{"unset"};  // create: the parent; update, move, deleteItem: the item
  std::optional<ItemID> to;  // move: the destination folder
  std::string name;          // create: the new item's name; move: the name at the destination
  V3ItemKind itemKind = V3ItemKind::file;  // create only
  std::int64_t size = 0;                   // create and update
  std::optional<std::string> contentHash;  // update: the new hash; absent clears it

  static V3OriginOp create(ItemID parent, std::string name, V3ItemKind kind, std::int64_t size = 0) {
    return V3OriginOp{.kind = Kind::create, .itemID = std::move(parent), .name = std::move(name), .itemKind = kind, .size = size};
  }
  static V3OriginOp update(ItemID item, std::int64_t size, std::optional<std::string> contentHash) {
    return V3OriginOp{.kind = Kind::update, .itemID = std::move(item), .size = size, .contentHash = std::move(contentHash)};
  }
  static V3OriginOp move(ItemID item, ItemID to, std::string name) {
    return V3OriginOp{.kind = Kind::move, .itemID = std::move(item), .to = std::move(to), .name = std::move(name)};
  }
  static V3OriginOp deleteItem(ItemID item) { return V3OriginOp{.kind = Kind::deleteItem, .itemID = std::move(item)}; }

  friend bool operator==(const V3OriginOp&, const V3OriginOp&) = default;
};

}  // namespace kestrova
