#include "core/snapshot/ProviderItemIdentityEntries.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kestrova {
namespace {

// The arena's first block; later ones grow geometrically, so a million entries take a few dozen.
constexpr std::size_t initialArenaBytes = 64 * 1024;
// Below this much dead memory an erase never copies the live entries.
constexpr std::size_t compactionFloorBytes = 1024 * 1024;
// What a node of the map takes besides its texts: the pair, the link and the cached hash.
constexpr std::size_t nodeBytes = sizeof(ProviderItemIdentityEntries::Map::value_type) + 2 * sizeof(void*);

std::size_t textBytesOf(const ProviderItemIdentityEntries::Stored& stored) {
  return stored.itemID.size() + (stored.birth ? stored.birth->size() : 0);
}

std::size_t bytesOf(std::string_view key, const ProviderItemIdentityEntries::Stored& stored) {
  return nodeBytes + key.size() + textBytesOf(stored);
}

}  // namespace

static_assert(std::is_trivially_destructible_v<ProviderItemIdentityEntries::Map::value_type>);

// The map is never destroyed: its nodes and buckets live in the arena and hold nothing else, so
// releasing the arena is all its destruction would do, less a walk of every node (a million cache
// misses, most of a second on a busy machine).
struct ProviderItemIdentityEntries::Storage {
  Storage() : map(&arena) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {}

  std::pmr::monotonic_buffer_resource arena{initialArenaBytes};
  union {
    Map map;
  };
  std::size_t liveBytes = 0;
  std::size_t deadBytes = 0;
};

ProviderItemIdentityEntry ProviderItemIdentityEntries::Stored::entry() const {
  return ProviderItemIdentityEntry{ItemID(std::string(itemID)),
                                   birth ? std::optional<std::string>(std::string(*birth)) : std::nullopt, generation};
}

ProviderItemIdentityEntries::ProviderItemIdentityEntries() = default;
ProviderItemIdentityEntries::ProviderItemIdentityEntries(ProviderItemIdentityEntries&& other) noexcept = default;
ProviderItemIdentityEntries& ProviderItemIdentityEntries::operator=(ProviderItemIdentityEntries&& other) noexcept = default;
ProviderItemIdentityEntries::~ProviderItemIdentityEntries() = default;

ProviderItemIdentityEntries::ProviderItemIdentityEntries(const ProviderItemIdentityEntries& other) {
  if (other.empty()) return;
  storage().map.reserve(other.size());
  for (const auto& [key, stored] : other) insert_or_assign(key, stored);
}

ProviderItemIdentityEntries& ProviderItemIdentityEntries::operator=(const ProviderItemIdentityEntries& other) {
  if (this != &other) *this = ProviderItemIdentityEntries(other);
  return *this;
}

const ProviderItemIdentityEntries::Map& ProviderItemIdentityEntries::map() const {
  static const Map none(std::pmr::new_delete_resource());
  return storage_ ? storage_->map : none;
}

ProviderItemIdentityEntries::Storage& ProviderItemIdentityEntries::storage() {
  if (!storage_) storage_ = std::make_unique<Storage>();
  return *storage_;
}

std::string_view ProviderItemIdentityEntries::keep(std::string_view text) {
  if (text.empty()) return {};
  auto* copy = static_cast<char*>(storage().arena.allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

ProviderItemIdentityEntry ProviderItemIdentityEntries::at(std::string_view key) const {
  const auto found = find(key);
  if (found == end()) throw std::out_of_range("no item identity entry for the key");
  return found->second.entry();
}

void ProviderItemIdentityEntries::insert_or_assign(std::string_view key, const ProviderItemIdentityEntry& entry) {
  insert_or_assign(key, Stored{entry.itemID.rawValue(), entry.birth, entry.generation});
}

void ProviderItemIdentityEntries::insert_or_assign(std::string_view key, const Stored& texts) {
  Storage& held = storage();
  const Stored stored{keep(texts.itemID), texts.birth ? std::optional<std::string_view>(keep(*texts.birth)) : std::nullopt,
                      texts.generation};
  const auto found = held.map.find(key);
  if (found != held.map.end()) {
    // The node and its key stay; only the old texts are dead.
    const std::size_t oldBytes = textBytesOf(found->second);
    held.deadBytes += oldBytes;
    held.liveBytes = held.liveBytes - oldBytes + textBytesOf(stored);
    found->second = stored;
    return;
  }
  const std::string_view keptKey = keep(key);
  held.liveBytes += bytesOf(keptKey, stored);
  held.map.emplace(keptKey, stored);
}

void ProviderItemIdentityEntries::erase_if(const std::function<bool(std::string_view, const Stored&)>& shouldErase) {
  if (!storage_) return;
  Storage& held = *storage_;
  for (auto entry = held.map.begin(); entry != held.map.end();) {
    if (shouldErase(entry->first, entry->second)) {
      const std::size_t bytes = bytesOf(entry->first, entry->second);
      held.liveBytes -= bytes;
      held.deadBytes += bytes;
      entry = held.map.erase(entry);
    } else {
      ++entry;
    }
  }
  compactIfWasteful();
}

void ProviderItemIdentityEntries::compactIfWasteful() {
  if (!storage_ || storage_->deadBytes < compactionFloorBytes || storage_->deadBytes <= storage_->liveBytes) return;
  // The copy is made before the old arena goes: a failure to allocate leaves the entries as they were.
  ProviderItemIdentityEntries compacted(*this);
  *this = std::move(compacted);
}

bool operator==(const ProviderItemIdentityEntries& left, const ProviderItemIdentityEntries& right) {
  if (left.size() != right.size()) return false;
  for (const auto& [key, stored] : left) {
    const auto other = right.find(key);
    if (other == right.end() || other->second.itemID != stored.itemID || other->second.birth != stored.birth ||
        other->second.generation != stored.generation) {
      return false;
    }
  }
  return true;
}

}  // namespace kestrova
