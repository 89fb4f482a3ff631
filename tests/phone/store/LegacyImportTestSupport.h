/*
 * Supplies legacy data for the importer tests: items and snapshots with fixed values, and a
 * temporary folder to put them in. A test builds items, changes the fields it is about, and writes
 * them with the snapshot's own writer or as raw text under a file name. open() then runs the
 * importer from that folder to the store path.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot/ProviderSnapshot.h"
#include "phone/store/LegacySnapshotImporter.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// Files get a ".txt" name and size 5, while other kinds, packages included, keep the bare id and
// size 0. No parent puts the item at the top.
inline ProviderItemSnapshot legacyItem(const std::string& id, std::optional<std::string> parent,
                                       ItemKind kind = ItemKind::file) {
  return ProviderItemSnapshot{
      .itemID = ItemID(id),
      .parentID = parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt,
      .rootID = RootID("root-1"),
      .name = id + (kind == ItemKind::file ? ".txt" : ""),
      .kind = kind,
      .size = kind == ItemKind::file ? 5 : 0,
      .modifiedAt = dates::fromWholeSeconds(1'700'000'000),
      .contentHash = std::nullopt,
      .cachedContentPath = std::nullopt,
      .generation = SyncGeneration(3),
      .deletedAt = std::nullopt,
      .syncState = SyncState::synced,
  };
}

inline ProviderSnapshot legacySnapshot(std::vector<ProviderItemSnapshot> items,
                                       Date generatedAt = dates::fromWholeSeconds(1'712'345'678)) {
  ProviderSnapshot snapshot;
  snapshot.generatedAt = generatedAt;
  snapshot.items = std::move(items);
  return snapshot;
}

// A legacy folder beside a store path that does not exist yet.
struct LegacyFolder {
  // Has to stay the first member, because the two paths below are initialised from it in order of
  // declaration.
  TemporaryFolder folder;
  std::filesystem::path legacy = folder.folder("legacy");
  std::filesystem::path store = folder / "group" / "provider-index.sqlite";

  void write(std::string_view name, const std::string& text) const {
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the text is on disk before an import starts.
    std::ofstream(legacy / name, std::ios::binary) << text;
  }
  void write(const ProviderSnapshot& snapshot) const { snapshot.write(legacy); }
  std::string read(std::string_view name) const {
    std::ifstream in(legacy / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path building() const { return LegacySnapshotImporter::importingPath(store); }

  LegacySnapshotImporter::OpenedStore open(
      const LegacySnapshotImporter::Options& options = LegacySnapshotImporter::Options(std::nullopt)) const {
    return LegacySnapshotImporter::openOrImport(store, legacy, options);
  }
};

}  // namespace kestrova::testing
