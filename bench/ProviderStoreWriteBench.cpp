// The phone-side provider store taking in what the server sends, beside bare SQLite inserts of the
// same rows in transactions of the same size, in the same run. Reports:
//   WritePage            writePage of 1 000 000 children of one folder in pages of 500 (one
//                        transaction a page); items_per_second = records per second
//   BareWritePageInserts the same rows as plain INSERTs on the bare SQLite API, 500 a transaction
//   ApplyChanges         apply of change pages of 1 000 `created` records under a held folder
//                        (200 000 records); items_per_second = records per second
//   BareApplyInserts     the same rows as plain INSERTs, 1 000 a transaction
//   RemoveSubtree        removal of one folder with 100 000 descendants (100 folders of 999
//                        files) by a `deleted` change; items_per_second = removed rows per second
// Every store write runs the acceptance rule, the seen stamp and one change-journal append per
// record; the gap to the bare inserts is what that bookkeeping costs. Each run builds its stores
// in a temporary folder removed at exit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3SortKey.h"
#include "support/BenchScratchFolder.h"
#include "support/BenchPairs.h"

namespace {

using namespace kestrova;

constexpr std::int64_t kListedChildren = 1'000'000;
constexpr std::int64_t kListPage = 500;
constexpr std::int64_t kAppliedChanges = 200'000;
constexpr std::int64_t kChangePage = 1'000;
constexpr std::int64_t kSubfolders = 100;
constexpr std::int64_t kFilesPerSubfolder = 999;

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-provider-write-bench");
  return folder;
}

std::filesystem::path freshStoreFile(const std::string& name) {
  const auto path = scratch().path() / name;
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  return path;
}

std::string numbered(const char* prefix, std::int64_t number) {
  char text[40];
  std::snprintf(text, sizeof text, "%s%09lld", prefix, static_cast<long long>(number));
  return text;
}

V3ItemRecord fileRecord(std::int64_t number, const std::string& parent, std::int64_t seq) {
  return V3ItemRecord{.itemID = ItemID(numbered("item-", number)),
                      .parentID = ItemID(parent),
                      .rootID = RootID("root"),
                      .name = numbered("IMG_", number) + ".jpg",
                      .kind = V3ItemKind::file,
                      .size = number * 17,
                      .modifiedAt = 1'700'000'000,
                      .contentHash = "sha256:" + std::to_string(number),
                      .generation = 1,
                      .seq = seq};
}

V3ItemRecord folderRecord(const std::string& id, const std::string& parent, std::int64_t seq) {
  return V3ItemRecord{.itemID = ItemID(id), .parentID = ItemID(parent), .rootID = RootID("root"), .name = id,
                      .kind = V3ItemKind::folder, .modifiedAt = 1'700'000'000, .generation = 1, .seq = seq,
                      .folderVersion = V3FolderVersion("e1", seq)};
}

// The same row the store writes, as one plain INSERT with every column bound.
class BareInserter {
 public:
  explicit BareInserter(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open");
    // The store's own pragmas and tables, so only the writing differs.
    for (const auto pragma : ProviderStoreSchema::runtimePragmas) exec(std::string(pragma));
    for (const auto create : ProviderStoreSchema::createStatements) exec(std::string(create));
    sqlite3_prepare_v2(db_,
                       "INSERT INTO items(item_id, parent_id, root_id, name, sort_key, kind, size, mtime, content_hash,"
                       " generation, child_count, folder_version, seq, sync_state, cached_content_path, local_only,"
                       " materialized, seen_generation) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert_, nullptr);
  }
  ~BareInserter() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  // One transaction, as the store runs one per page.
  void insertTransaction(const std::vector<V3ItemRecord>& records) {
    exec("BEGIN IMMEDIATE");
    for (const auto& record : records) insert(record);
    exec("COMMIT");
  }

 private:
  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }

  void insert(const V3ItemRecord& record) {
    const Bytes sortKey = V3SortKey::make(record.name, record.kind);
    sqlite3_bind_text(insert_, 1, record.itemID.rawValue().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, record.parentID->rawValue().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 3, record.rootID.rawValue().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 4, record.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 5, sortKey.data(), static_cast<int>(sortKey.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 6, static_cast<int>(record.kind));
    sqlite3_bind_int64(insert_, 7, record.size);
    sqlite3_bind_int64(insert_, 8, record.modifiedAt);
    sqlite3_bind_text(insert_, 9, record.contentHash->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 10, record.generation);
    sqlite3_bind_null(insert_, 11);
    sqlite3_bind_null(insert_, 12);
    sqlite3_bind_int64(insert_, 13, record.seq);
    sqlite3_bind_text(insert_, 14, "synced", -1, SQLITE_STATIC);
    sqlite3_bind_null(insert_, 15);
    sqlite3_bind_int64(insert_, 16, 0);
    sqlite3_bind_int64(insert_, 17, 0);
    sqlite3_bind_int64(insert_, 18, 1);
    if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// Children `start` to `start + count - 1` of "folder"; built outside the timed part.
std::vector<V3ItemRecord> children(std::int64_t start, std::int64_t count) {
  std::vector<V3ItemRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (std::int64_t number = start; number < start + count; ++number) {
    records.push_back(fileRecord(number, "folder", number + 2));
  }
  return records;
}

void WritePage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    SQLiteProviderLocalIndex index(freshStoreFile("write-page.sqlite"), 0);
    const auto generation = index.beginListing(ItemID("folder"));
    state.ResumeTiming();
    for (std::int64_t start = 0; start < kListedChildren; start += kListPage) {
      state.PauseTiming();
      V3ListResponse page{.folder = folderRecord("folder", "root", 1),
                          .pageAnchor = V3Anchor("e1", kListedChildren + 1),
                          .items = children(start, kListPage)};
      if (start + kListPage < kListedChildren) page.nextCursor = V3Cursor::fromRawValue(numbered("c", start));
      state.ResumeTiming();
      index.writePage(page, generation);
    }
  }
  state.SetItemsProcessed(state.iterations() * kListedChildren);
}

void BareWritePageInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto inserter = std::make_unique<BareInserter>(freshStoreFile("bare-write-page.sqlite"));
    state.ResumeTiming();
    for (std::int64_t start = 0; start < kListedChildren; start += kListPage) {
      state.PauseTiming();
      const auto records = children(start, kListPage);
      state.ResumeTiming();
      inserter->insertTransaction(records);
    }
  }
  state.SetItemsProcessed(state.iterations() * kListedChildren);
}

void ApplyChanges(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    SQLiteProviderLocalIndex index(freshStoreFile("apply.sqlite"), 0);
    index.beginListing(ItemID("folder"));
    state.ResumeTiming();
    for (std::int64_t start = 0; start < kAppliedChanges; start += kChangePage) {
      state.PauseTiming();
      V3ChangesResponse page{.anchor = V3Anchor("e1", start + kChangePage + 1)};
      page.changes.reserve(kChangePage);
      for (auto& record : children(start, kChangePage)) {
        page.changes.push_back(V3Change{.op = V3ChangeOp::created, .itemID = record.itemID, .seq = record.seq,
                                        .parentID = record.parentID, .item = std::move(record)});
      }
      state.ResumeTiming();
      index.apply(page);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAppliedChanges);
}

void BareApplyInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto inserter = std::make_unique<BareInserter>(freshStoreFile("bare-apply.sqlite"));
    state.ResumeTiming();
    for (std::int64_t start = 0; start < kAppliedChanges; start += kChangePage) {
      state.PauseTiming();
      const auto records = children(start, kChangePage);
      state.ResumeTiming();
      inserter->insertTransaction(records);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAppliedChanges);
}

void RemoveSubtree(benchmark::State& state) {
  constexpr std::int64_t removedRows = 1 + kSubfolders * (1 + kFilesPerSubfolder);
  for (auto _ : state) {
    state.PauseTiming();
    SQLiteProviderLocalIndex index(freshStoreFile("remove.sqlite"), 0);
    index.beginListing(ItemID("root"));
    index.write([&] {
      index.writeItem(ProviderLocalItem{.record = folderRecord("doomed", "root", 1)}, std::nullopt);
      std::int64_t number = 0;
      for (std::int64_t folder = 0; folder < kSubfolders; ++folder) {
        const std::string folderID = numbered("sub-", folder);
        index.writeItem(ProviderLocalItem{.record = folderRecord(folderID, "doomed", 1)}, std::nullopt);
        for (std::int64_t file = 0; file < kFilesPerSubfolder; ++file) {
          index.writeItem(ProviderLocalItem{.record = fileRecord(number++, folderID, 1)}, std::nullopt);
        }
      }
    });
    state.ResumeTiming();
    const auto removed = index.apply(V3ChangesResponse{
        .changes = {V3Change{.op = V3ChangeOp::deleted, .itemID = ItemID("doomed"), .seq = 5, .parentID = ItemID("root")}},
        .anchor = V3Anchor("e1", 5)});
    if (static_cast<std::int64_t>(removed.size()) != removedRows) state.SkipWithError("rows left behind");
  }
  state.SetItemsProcessed(state.iterations() * removedRows);
}
// Each store write and its bare inserts alternate, round after round (support/BenchPairs.h), so that
// both meet the same minute of this shared machine.
const bool writeRoundsRegistered = registerAlternatingRounds(
    {{"WritePage", WritePage},
     {"BareWritePageInserts", BareWritePageInserts},
     {"ApplyChanges", ApplyChanges},
     {"BareApplyInserts", BareApplyInserts},
     {"RemoveSubtree", RemoveSubtree}},
    [](benchmark::internal::Benchmark* run) { run->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });

}  // namespace

BENCHMARK_MAIN();
