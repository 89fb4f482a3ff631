#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/records/Identifier.h"

namespace kestrova {

// One object's record in the item identity file.
struct ProviderItemIdentityEntry {
  ItemID itemID;
  std::optional<std::string> birth;        // "<seconds>.<nanoseconds>" when recorded
  std::optional<std::int64_t> generation;  // the item's generation when recorded
  friend bool operator==(const ProviderItemIdentityEntry&, const ProviderItemIdentityEntry&) = default;
};

// The entries of an item identity state, by identity key, in memory of their own: the map's nodes,
// its buckets and every text live in one arena that is dropped whole with the entries. A state
// comes and goes with one export and holds an entry per object of the tree; built from the global
// heap, a million entries were four million blocks that took over a second to free one by one, on
// the scan's thread after each large export and in the way of a stop. The arena gives back a few
// dozen large blocks instead.
//
// An entry replaced or erased leaves its old texts in the arena. Once an erase has left more dead
// bytes than live ones (a full scan drops a root's stored entries before adding the new ones), the
// live entries move to a new arena and the old one goes whole.
//
// Views handed out (keys, `Stored` texts, iterators) stay valid until the entries are next changed.
// Copies are deep; a move takes the arena along, leaving the source empty.
class ProviderItemIdentityEntries {
 public:
  // An entry as stored: its texts point into the arena.
  struct Stored {
    std::string_view itemID;
    std::optional<std::string_view> birth;
    std::optional<std::int64_t> generation;

    ProviderItemIdentityEntry entry() const;  // a copy with texts of its own
  };
  using Map = std::pmr::unordered_map<std::string_view, Stored>;
  using const_iterator = Map::const_iterator;

  ProviderItemIdentityEntries();
  ProviderItemIdentityEntries(const ProviderItemIdentityEntries& other);
  ProviderItemIdentityEntries(ProviderItemIdentityEntries&& other) noexcept;
  ProviderItemIdentityEntries& operator=(const ProviderItemIdentityEntries& other);
  ProviderItemIdentityEntries& operator=(ProviderItemIdentityEntries&& other) noexcept;
  ~ProviderItemIdentityEntries();

  std::size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  const_iterator find(std::string_view key) const { return map().find(key); }
  bool contains(std::string_view key) const { return map().contains(key); }
  // Throws std::out_of_range for a key with no entry.
  ProviderItemIdentityEntry at(std::string_view key) const;

  // Store copies of the key and the entry's texts, replacing any entry of that key.
  void insert_or_assign(std::string_view key, const ProviderItemIdentityEntry& entry);
  void insert_or_assign(std::string_view key, const Stored& texts);

  // Erases every entry for which `shouldErase(key, stored)` holds. An exception from the predicate
  // leaves the entries looked at so far erased and the rest in place.
  void erase_if(const std::function<bool(std::string_view, const Stored&)>& shouldErase);

  friend bool operator==(const ProviderItemIdentityEntries& left, const ProviderItemIdentityEntries& right);

 private:
  struct Storage;

  const Map& map() const;
  Storage& storage();
  std::string_view keep(std::string_view text);
  void compactIfWasteful();

  std::unique_ptr<Storage> storage_;  // none until the first entry; none again once moved from
};

}  // namespace kestrova
