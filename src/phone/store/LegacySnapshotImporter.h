#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "phone/store/LegacySnapshotImportError.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3Anchor.h"

namespace kestrova {

// Opens a client's provider store, building it once from the files the client kept before the
// store existed when there is none yet: the provider snapshot, its change log and the last applied
// change-feed anchor, all in one legacy folder. The files are streamed (LegacyJSONStream), so
// their size does not matter, and never changed or removed. A new store is built under the store's
// path + ".importing" and moved into place, without replacing anything, only when complete: a
// crash never leaves a half-built store under the real name, and a leftover build file is removed
// by the next attempt. No lock: two imports into the same store must not run at once.
//
// Errors: LegacySnapshotImportError, ProviderStoreError, std::system_error of the file system and
// of reading the legacy files.
struct LegacySnapshotImporter {
  static constexpr std::string_view snapshotFileName = "provider-snapshot.json";
  static constexpr std::string_view changeLogFileName = "provider-changes.json";
  static constexpr std::string_view anchorFileName = "direct-lan-v2-anchor.json";
  // The server sequence of every imported item: the legacy files carry none, and -1 lets any
  // record the server sends later replace it.
  static constexpr std::int64_t importedRecordSeq = -1;
  // The epoch of the folder version given to imported folders when no server anchor is known.
  static constexpr std::string_view unanchoredVersionEpoch = "legacy-import";

  struct Options {
    explicit Options(std::optional<std::int64_t> depthLimit) : legacyDepthLimit(depthLimit) {}

    // Snapshot items decoded and written per transaction; 0 or less writes each item alone.
    std::int64_t batchSize = 256;
    // Reachable folders above this depth are imported as completely listed; none: the greatest
    // depth found, so the deepest level found is left to be listed.
    std::optional<std::int64_t> legacyDepthLimit;
    // Change-journal rows kept at the end; 0 or less keeps one.
    std::int64_t fpRetention = 20000;
    // Called before each item batch is written.
    std::function<void()> checkpoint;
    // Stops the import with `interrupted` once this many item batches are written, leaving the
    // build file as a crash at that point would.
    std::optional<std::int64_t> interruptAfterItemBatches;
  };

  struct Report {
    std::int64_t importedItemCount = 0;
    std::int64_t skippedDeletedCount = 0;   // snapshot items carrying a deletion date
    std::int64_t unreachableItemCount = 0;  // imported, but no chain of parents reaches a top item
    std::int64_t completeFolderCount = 0;
    std::int64_t unknownFolderCount = 0;     // folders and packages left to be listed
    std::optional<std::int64_t> depthLimit;  // none when no snapshot was imported
    std::int64_t fpSequence = 0;
    std::int64_t fpFloor = 0;
    std::int64_t reconciledChangeCount = 0;  // journal entries made because the log was for another snapshot
    std::optional<V3Anchor> serverAnchor;

    friend bool operator==(const Report&, const Report&) = default;
  };

  struct Outcome {
    enum class Case { imported, opened, fresh, legacyUnreadable };
    Case outcomeCase;
    std::optional<Report> report;  // only for imported

    static Outcome imported(Report report) { return Outcome{Case::imported, std::move(report)}; }
    static Outcome opened() { return Outcome{Case::opened, std::nullopt}; }
    static Outcome fresh() { return Outcome{Case::fresh, std::nullopt}; }
    static Outcome legacyUnreadable() { return Outcome{Case::legacyUnreadable, std::nullopt}; }

    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  struct OpenedStore {
    std::unique_ptr<SQLiteProviderLocalIndex> index;
    Outcome outcome;
  };

  // A store present at `store` (a folder there counts too) is opened as it is and no legacy file
  // is looked at: `opened`. Otherwise, when the legacy folder holds any of the three files, they
  // are imported (`imported`); when that fails because a file is malformed or holds a value above
  // 4 MiB, an empty store marked "legacyUnreadable" is created instead; any other failure
  // (interrupted, SQLite, file system) is thrown and no store is opened. Without legacy files an
  // empty store marked "fresh" is created. When the opening after an import fails, the imported
  // store stays and the error is thrown.
  static OpenedStore openOrImport(const std::filesystem::path& store, const std::filesystem::path& legacyDirectory,
                                  const Options& options);

  // Builds the store at `store`, where none may exist, from the legacy files and reports what it
  // did. On `interrupted` the build file stays as it is; on any other failure it is removed.
  static Report importLegacy(const std::filesystem::path& legacyDirectory, const std::filesystem::path& store,
                             const Options& options);

  // The build file of a store: its path + ".importing".
  static std::filesystem::path importingPath(const std::filesystem::path& store);

  // Removes a database file and its "-wal", "-shm" and "-journal" companions, each when present.
  // The first failing removal throws.
  static void removeDatabaseFiles(const std::filesystem::path& database);

  // A new empty store at `store` whose "import_state" is `state`; a leftover build file is removed
  // first.
  static std::unique_ptr<SQLiteProviderLocalIndex> createEmpty(const std::filesystem::path& store,
                                                               std::string_view state);
};

}  // namespace kestrova
