#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot/ProviderItemSnapshot.h"
#include "core/snapshot/ProviderRootSnapshot.h"
#include "core/snapshot/ProviderSnapshotSkippedItem.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The persisted listing of every served item: provider-snapshot.json inside a snapshot directory,
// beside the folder "contents" that holds cached copies of file contents, each named by its item
// ID plus ".bin". The agent's scans and the phone side write the same document in the same form
// (providerSnapshotFormat). A document is written whole and replaced whole.
//
// JSON: "schemaVersion", "generatedAt", "roots", "items", "unavailableRootCount" and
// "skippedItemCount" always; "skippedItems" only when the list is present. schemaVersion is read
// as stored, not compared.
struct ProviderSnapshot {
  static constexpr std::int64_t currentSchemaVersion = 1;
  static constexpr std::string_view fileName = "provider-snapshot.json";
  static constexpr std::string_view contentsDirectoryName = "contents";
  static constexpr std::string_view directoryName = "ProviderSnapshot";

  std::int64_t schemaVersion = currentSchemaVersion;
  Date generatedAt;
  std::vector<ProviderRootSnapshot> roots;  // the producer's order, never re-sorted
  std::vector<ProviderItemSnapshot> items;  // provider display order (ProviderDisplayOrder)
  std::int64_t unavailableRootCount = 0;
  std::int64_t skippedItemCount = 0;  // the length of skippedItems whenever that is present
  std::optional<std::vector<ProviderSnapshotSkippedItem>> skippedItems;

  // A new document of the current schema: items sorted into display order, and skippedItemCount
  // taken from the list when one is given (the count passed in is then ignored).
  static ProviderSnapshot make(Date generatedAt, std::vector<ProviderRootSnapshot> roots,
                               std::vector<ProviderItemSnapshot> items, std::int64_t unavailableRootCount,
                               std::int64_t skippedItemCount,
                               std::optional<std::vector<ProviderSnapshotSkippedItem>> skippedItems);

  // base + "ProviderSnapshot"; touches nothing on disk.
  static std::filesystem::path directory(const std::filesystem::path& base);

  // The document as provider-snapshot.json holds it: the same bytes as Json::encode with
  // providerSnapshotFormat(), built one item at a time and handed to `sink` in pieces of about
  // 64 KiB, so the document exists neither as a tree nor, unless the sink keeps it, as one text.
  void encode(const std::function<void(std::string_view)>& sink) const;
  std::string encoded() const;  // the pieces of encode() joined

  // Creates `directory` (and missing parents) and replaces provider-snapshot.json in it atomically,
  // writing encode()'s pieces as they come.
  // The document is written as given: dates with a fraction lose it, so callers that compare with
  // what load() gives back normalise first. Throws std::system_error. A `stop` requested before the
  // last piece is written ends the write with ProviderSnapshotExportError::stopped(), the previous
  // document left in place whole.
  void write(const std::filesystem::path& directory, std::stop_token stop = {}) const;

  // Reads provider-snapshot.json of `directory`; items keep the stored order. Throws
  // std::system_error when the file cannot be read and JsonError when it does not decode (a date
  // with a fraction, an unknown reason, kind or state, an empty identifier, a missing key).
  static ProviderSnapshot load(const std::filesystem::path& directory);

  // The document of `text`: the same result, and the same JsonError for a damaged document, as
  // Json::decode with providerSnapshotFormat(), but each item is read as soon as the parser has it,
  // so the whole document never exists as a tree beside its records.
  static ProviderSnapshot decode(std::string_view text);

  // The date at the whole second at or before `date`.
  static Date persistedDate(Date date);
  // A copy with every date cut to its persisted form: what load() would give back after write().
  // A `stop` requested before the last item is copied ends the copy with
  // ProviderSnapshotExportError::stopped(); the items copied so far are handed to ExitMemory.
  ProviderSnapshot normalizedForPersistence(std::stop_token stop = {}) const;

  // "snapshot-" schemaVersion "-" seconds of generatedAt since 1970 (shortest round-trip decimal,
  // always with a point or an exponent: 1714558830.0, 1714558830.75) "-" number of items.
  std::string syncAnchorText() const;
  Bytes syncAnchor() const;  // the UTF-8 bytes of syncAnchorText()

  // The first item with this ID, or nullptr; a linear search. The pointer lives as long as `items`
  // is unchanged.
  const ProviderItemSnapshot* item(const ItemID& itemID) const;

  // The live items (tombstones left out) whose parent is `parentID` (absent: the parentless
  // items), in display order.
  std::vector<ProviderItemSnapshot> children(const std::optional<ItemID>& parentID) const;

  friend bool operator==(const ProviderSnapshot&, const ProviderSnapshot&) = default;
};

JsonValue encodeJson(const ProviderSnapshot& snapshot, const JsonFormat& format);
ProviderSnapshot decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshot>);

}  // namespace kestrova
