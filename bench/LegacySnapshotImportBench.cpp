// The one-time import of a client's legacy snapshot, change log and anchor into a new provider
// store, beside bare SQLite inserts of the same rows in the same batches, in the same run. Reports:
//   ImportPeakRSS/N      peak resident memory of a child process that imports an N-item snapshot
//                        and its change log: start_MiB when the child began, peak_MiB at the end and
//                        growth_MiB between them; the growth must not follow N (one 64 KiB chunk, one
//                        value of at most 4 MiB, one batch and the SQLite page cache)
//   LegacyImport/N       importLegacy of the N-item snapshot (1 001 folders, the rest files) with a
//                        change log of 20 000 changes that names the same snapshot; items_per_second
//                        = snapshot items per second
//   BareImportInserts/N  the same N rows as plain INSERTs through the SQLite layer with the import's
//                        pragmas, 256 a transaction; the gap to LegacyImport is what reading and
//                        decoding the JSON, the folder marking and the change log cost
// LegacyImport and BareImportInserts run in three alternating rounds ("<name>/round:<n>/N").
// Fixtures are generated once per size into a temporary folder removed at exit.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "core/snapshot/ProviderSnapshot.h"
#include "phone/store/LegacySnapshotImporter.h"
#include "phone/store/ProviderStoreSchema.h"
#include "core/v3/V3SortKey.h"
#include "platform/encoding/Base64.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

namespace {

using namespace kestrova;

constexpr std::int64_t kFolders = 1'000;
constexpr std::int64_t kLoggedChanges = 20'000;
constexpr std::int64_t kBatch = 256;
constexpr std::int64_t kGeneratedAtSeconds = 1'712'345'678;

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-legacy-import-bench");
  return folder;
}

std::string numbered(const char* prefix, std::int64_t number) {
  char text[40];
  std::snprintf(text, sizeof text, "%s%09lld", prefix, static_cast<long long>(number));
  return text;
}

// Item `number` of an N-item tree: 0 is the top folder, 1 to kFolders its folders, the rest files
// spread over those folders.
struct GeneratedItem {
  std::string itemID;
  std::optional<std::string> parentID;
  std::string name;
  V3ItemKind kind;
  std::int64_t size;
  std::optional<std::string> contentHash;
};

GeneratedItem generatedItem(std::int64_t number) {
  if (number == 0) return {"top", std::nullopt, "Top", V3ItemKind::folder, 0, std::nullopt};
  if (number <= kFolders) {
    return {numbered("folder-", number), "top", numbered("Folder ", number), V3ItemKind::folder, 0, std::nullopt};
  }
  return {numbered("item-", number),
          numbered("folder-", 1 + number % kFolders),
          numbered("IMG_", number) + ".jpg",
          V3ItemKind::file,
          number * 17,
          "sha256:" + std::to_string(number)};
}

std::string syncAnchorText(std::int64_t itemCount) {
  ProviderSnapshot header;
  header.generatedAt = dates::fromWholeSeconds(kGeneratedAtSeconds);
  std::string text = header.syncAnchorText();
  text.pop_back();
  return text + std::to_string(itemCount);
}

void writeSnapshot(const std::filesystem::path& file, std::int64_t itemCount) {
  std::ofstream out(file, std::ios::binary);
  out << "{\n  \"generatedAt\" : \"2024-04-05T19:34:38Z\",\n  \"items\" : [\n";
  for (std::int64_t number = 0; number < itemCount; ++number) {
    const auto item = generatedItem(number);
    out << (number == 0 ? "    {" : ",\n    {");
    if (item.contentHash)
      out << "\"cachedContentPath\":\"contents\\/" << item.itemID << ".bin\",\"contentHash\":\"" << *item.contentHash
          << "\",";
    out << "\"generation\":{\"value\":1},\"itemID\":\"" << item.itemID << "\",\"kind\":\""
        << (item.kind == V3ItemKind::file ? "file" : "folder")
        << "\",\"modifiedAt\":\"2023-11-14T22:13:20Z\",\"name\":\"" << item.name << "\",";
    if (item.parentID) out << "\"parentID\":\"" << *item.parentID << "\",";
    out << "\"rootID\":\"root\",\"size\":" << item.size << ",\"syncState\":\"synced\"}";
  }
  out << "\n  ],\n  \"roots\" : [],\n  \"schemaVersion\" : 1,\n  \"skippedItemCount\" : 0,\n"
         "  \"unavailableRootCount\" : 0\n}\n";
}

void writeChangeLog(const std::filesystem::path& file, std::int64_t itemCount) {
  std::ofstream out(file, std::ios::binary);
  const std::int64_t first = itemCount - kLoggedChanges + 1;
  out << "{\"version\":1,\"currentSequence\":" << itemCount << ",\"expiredBeforeSequence\":" << first - 1
      << ",\"snapshotSyncAnchor\":\"" << Base64::encode(bytesOf(syncAnchorText(itemCount))) << "\",\"changes\":[";
  for (std::int64_t seq = first; seq <= itemCount; ++seq) {
    out << (seq == first ? "" : ",") << "{\"sequence\":" << seq << ",\"kind\":\"updated\",\"itemID\":\""
        << generatedItem(seq - 1).itemID << "\"}";
  }
  out << "],\"knownItemIDs\":[]}";
}

// The legacy folder of an N-item fixture, generated on first use.
std::filesystem::path legacyFolder(std::int64_t itemCount) {
  static std::map<std::int64_t, std::filesystem::path> folders;
  auto& folder = folders[itemCount];
  if (folder.empty()) {
    folder = scratch().path() / ("legacy-" + std::to_string(itemCount));
    std::filesystem::create_directories(folder);
    writeSnapshot(folder / LegacySnapshotImporter::snapshotFileName, itemCount);
    writeChangeLog(folder / LegacySnapshotImporter::changeLogFileName, itemCount);
    std::ofstream(folder / LegacySnapshotImporter::anchorFileName)
        << R"({"anchor":"bench-epoch:)" << itemCount << "\"}";
  }
  return folder;
}

std::filesystem::path freshStore(const std::string& name) {
  const auto store = scratch().path() / name;
  LegacySnapshotImporter::removeDatabaseFiles(store);
  return store;
}

double mebibytes(long kibibytes) { return static_cast<double>(kibibytes) / 1024.0; }

void ImportPeakRSS(benchmark::State& state) {
  const std::int64_t itemCount = state.range(0);
  const auto legacy = legacyFolder(itemCount);
  const auto store = freshStore("rss-" + std::to_string(itemCount) + ".sqlite");
  long peaks[2] = {0, 0};
  for (auto _ : state) {
    int channel[2];
    if (::pipe(channel) != 0) state.SkipWithError("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      long measured[2] = {usage.ru_maxrss, 0};
      try {
        LegacySnapshotImporter::importLegacy(legacy, store, LegacySnapshotImporter::Options(std::nullopt));
      } catch (...) {
        ::_exit(1);
      }
      ::getrusage(RUSAGE_SELF, &usage);
      measured[1] = usage.ru_maxrss;
      const bool written = ::write(channel[1], measured, sizeof measured) == sizeof measured;
      ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    const bool read = ::read(channel[0], peaks, sizeof peaks) == sizeof peaks;
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the import failed");
  }
  state.counters["start_MiB"] = mebibytes(peaks[0]);
  state.counters["peak_MiB"] = mebibytes(peaks[1]);
  state.counters["growth_MiB"] = mebibytes(peaks[1] - peaks[0]);
}
BENCHMARK(ImportPeakRSS)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void LegacyImport(benchmark::State& state) {
  const std::int64_t itemCount = state.range(0);
  const auto legacy = legacyFolder(itemCount);
  for (auto _ : state) {
    state.PauseTiming();
    const auto store = freshStore("import.sqlite");
    state.ResumeTiming();
    const auto report =
        LegacySnapshotImporter::importLegacy(legacy, store, LegacySnapshotImporter::Options(std::nullopt));
    if (report.importedItemCount != itemCount) state.SkipWithError("items missing");
  }
  state.SetItemsProcessed(state.iterations() * itemCount);
  benchRecordMachine(state);
}

void BareImportInserts(benchmark::State& state) {
  const std::int64_t itemCount = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    SQLiteConnection db(freshStore("bare.sqlite").string(), SQLiteConnection::readWrite | SQLiteConnection::create);
    for (const auto pragma : ProviderStoreSchema::importPragmas) db.execute(pragma);
    for (const auto create : ProviderStoreSchema::createStatements) db.execute(create);
    auto insert = db.prepare(
        "INSERT INTO items(item_id, parent_id, root_id, name, sort_key, kind, size, mtime, content_hash,"
        " generation, seq, sync_state, cached_content_path, local_only, materialized, seen_generation)"
        " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    state.ResumeTiming();
    for (std::int64_t start = 0; start < itemCount; start += kBatch) {
      db.execute("BEGIN IMMEDIATE");
      for (std::int64_t number = start; number < std::min(itemCount, start + kBatch); ++number) {
        const auto item = generatedItem(number);
        insert.bindAll({item.itemID, SQLiteValue::optionalText(item.parentID), "root", item.name,
                        V3SortKey::make(item.name, item.kind), static_cast<std::int64_t>(item.kind), item.size,
                        std::int64_t{1'700'000'000}, SQLiteValue::optionalText(item.contentHash), std::int64_t{1},
                        std::int64_t{-1}, "synced",
                        item.contentHash ? SQLiteValue("contents/" + item.itemID + ".bin") : SQLiteValue(nullptr),
                        std::int64_t{0}, std::int64_t{0}, std::int64_t{0}});
        insert.step();
        insert.reset();
      }
      db.execute("COMMIT");
    }
  }
  state.SetItemsProcessed(state.iterations() * itemCount);
  benchRecordMachine(state);
}

// The import and its floor alternate, round after round (support/BenchPairs.h), so that both meet the
// same minute of this shared machine; each run writes a new store.
const bool importRoundsRegistered = registerAlternatingRounds(
    {{"LegacyImport", LegacyImport}, {"BareImportInserts", BareImportInserts}},
    [](benchmark::internal::Benchmark* run) {
      run->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    });

}  // namespace

BENCHMARK_MAIN();
