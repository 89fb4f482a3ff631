/*
 * Opens the provider store, or first builds it from the legacy folder. openOrImport chooses by
 * which paths exist; importLegacy fills a database under the build path, closes it, syncs it,
 * renames it and syncs the folder, in that order, so the store's own name appears only on finished
 * content. createEmpty works at the final path directly. The legacy files are only tested for
 * existence here, and LegacyImportRun gets their folder.
 */
#include "phone/store/LegacySnapshotImporter.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "phone/store/LegacyImportRun.h"
#include "phone/store/ProviderSQLiteConnection.h"
#include "phone/store/ProviderStoreSchema.h"
#include "platform/files/DurableSync.h"
#include "platform/files/ExclusiveRename.h"
#include "platform/files/FolderMaker.h"

namespace kestrova {

namespace {

bool entryExists(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as an entry.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void removeQuietly(const std::filesystem::path& database) noexcept {
  try {
    LegacySnapshotImporter::removeDatabaseFiles(database);
  } catch (...) {
    // The import's own error is the one the caller must see; the next attempt removes leftovers.
  }
}

std::unique_ptr<SQLiteProviderLocalIndex> openStore(const std::filesystem::path& store) {
  return std::make_unique<SQLiteProviderLocalIndex>(store, 0);
}

}  // namespace

std::filesystem::path LegacySnapshotImporter::importingPath(const std::filesystem::path& store) {
  std::filesystem::path building = store;
  // += extends the file name without a separator: "data/p.db" becomes "data/p.db.importing". The
  // build file thus sits in the store's own folder, where a rename is enough to move it into
  // place.
  building += ProviderStoreSchema::importingSuffix;
  return building;
}

void LegacySnapshotImporter::removeDatabaseFiles(const std::filesystem::path& database) {
  const auto companions = ProviderStoreSchema::auxiliaryPaths(database);
  for (const auto* path : {&database, &companions[0], &companions[1], &companions[2]}) {
    if (entryExists(*path)) std::filesystem::remove(*path);
  }
}

std::unique_ptr<SQLiteProviderLocalIndex> LegacySnapshotImporter::createEmpty(const std::filesystem::path& store,
                                                                              std::string_view state) {
  removeDatabaseFiles(importingPath(store));
  auto index = openStore(store);
  // The index offers no meta writer of its own; a second connection writes the one value and
  // closes before the index is handed out.
  ProviderSQLiteConnection(store.string()).setMeta(ProviderStoreSchema::MetaKey::importState, std::string(state));
  return index;
}

LegacySnapshotImporter::OpenedStore LegacySnapshotImporter::openOrImport(const std::filesystem::path& store,
                                                                         const std::filesystem::path& legacyDirectory,
                                                                         const Options& options) {
  if (entryExists(store)) return OpenedStore{openStore(store), Outcome::opened()};

  const bool hasLegacyFiles = entryExists(legacyDirectory / snapshotFileName) ||
                              entryExists(legacyDirectory / changeLogFileName) ||
                              entryExists(legacyDirectory / anchorFileName);
  if (!hasLegacyFiles) return OpenedStore{createEmpty(store, "fresh"), Outcome::fresh()};

  Report report;
  try {
    report = importLegacy(legacyDirectory, store, options);
  } catch (const LegacySnapshotImportError& error) {
    // An interrupted import must not fall through: the empty store made below would take the final
    // name, and the next call would open it instead of importing.
    if (!error.isUnreadableInput()) throw;
    return OpenedStore{createEmpty(store, "legacyUnreadable"), Outcome::legacyUnreadable()};
  }
  return OpenedStore{openStore(store), Outcome::imported(std::move(report))};
}

LegacySnapshotImporter::Report LegacySnapshotImporter::importLegacy(const std::filesystem::path& legacyDirectory,
                                                                    const std::filesystem::path& store,
                                                                    const Options& options) {
  const auto building = importingPath(store);
  removeDatabaseFiles(building);
  // A bare file name has an empty parent path; "." stands in so that the folder can still be
  // synced after the rename.
  const auto folder = store.has_parent_path() ? store.parent_path() : std::filesystem::path(".");
  // Must come before the connection, because SQLite creates a missing database file but not a
  // missing folder.
  FolderMaker::createWithParents(folder, 0700);

  ProviderSQLiteConnection db(building.string());
  try {
    db.prepareSchema(ProviderStoreSchema::importPragmas, 0);
    LegacyImportRun run(db, legacyDirectory, options);
    run.perform();
    // A rollback-journal file needs no companion once closed, unlike the build's in-memory journal
    // or the write-ahead log the store uses later: the store moved into place is one file.
    db.exec("PRAGMA journal_mode=DELETE");
    db.close();
    DurableSync::syncFile(building);
    // When another store has appeared meanwhile, the throw lands in the last handler below, which
    // removes the build file and leaves that store untouched.
    if (ExclusiveRename::rename(building, store) == ExclusiveRename::Outcome::destinationExists) {
      throw std::system_error(EEXIST, std::generic_category(), "move " + building.string() + " to " + store.string());
    }
    // The rename changes the folder's entries, not the file, so it needs a sync of its own to
    // survive a power loss.
    DurableSync::syncFolder(folder);
    removeDatabaseFiles(building);
    return run.report();
  } catch (const LegacySnapshotImportError& error) {
    db.close();
    if (error.errorCase() != LegacySnapshotImportError::Case::interrupted) removeQuietly(building);
    throw;
  } catch (...) {
    // A failure after the rename also ends here. The finished store then stays, since only build
    // paths are removed, and the next openOrImport opens it.
    db.close();
    removeQuietly(building);
    throw;
  }
}

}  // namespace kestrova
