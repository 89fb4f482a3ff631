#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/records/Identifier.h"
#include "core/snapshot/ProviderItemIdentityEntries.h"
#include "platform/time/Date.h"

namespace kestrova {

// item-identities.json: for every object a scan listed, the item ID it was given, keyed by where
// the object lives on disk rather than by its path, so an item keeps its ID through renames, moves
// and the loss of the previous snapshot. A key is the root ID text, "|" and the object's file key
// (volume part ":" inode); the birth time tells an object from a later one that reuses its inode.
//
// JSON (providerItemIdentityStateFormat, compact): "version" and "entries" always, "updatedAt" when
// present; an entry holds "itemID" always, "birth" and "generation" when present.
//
// The entries keep their own memory (ProviderItemIdentityEntries), so a state of a million entries
// is dropped in one piece when its export is done.
struct ProviderItemIdentityState {
  using Entry = ProviderItemIdentityEntry;

  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::string_view defaultFileName = "item-identities.json";

  std::int64_t version = currentVersion;
  ProviderItemIdentityEntries entries;
  std::optional<Date> updatedAt;

  // Never fails: a missing, unreadable or undecodable file, or one of another version, gives the
  // empty state (version 1, no entries, no update time), which the next write replaces.
  static ProviderItemIdentityState load(const std::filesystem::path& file);

  // Creates the containing folder when missing and replaces the file atomically. Throws
  // std::system_error, or ProviderSnapshotExportError::stopped() for a `stop` requested before the
  // last piece is written; the old file then stays intact.
  void write(const std::filesystem::path& file, std::stop_token stop = {}) const;

  friend bool operator==(const ProviderItemIdentityState&, const ProviderItemIdentityState&) = default;
};

JsonValue encodeJson(const ProviderItemIdentityState& state, const JsonFormat& format);
ProviderItemIdentityState decodeJson(const JsonReader& reader, JsonTag<ProviderItemIdentityState>);

}  // namespace kestrova
