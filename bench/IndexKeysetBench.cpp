// The folder index at scale. Reports:
//   InsertItemRows            items_per_second = item rows inserted per second, 1 000 000 rows of one
//                             folder written through the index's write transactions (10 000 rows each)
//   KeysetFirstPage/<n>       time = one page of 1 000 children from the start of a folder of n
//   KeysetDeepPage/<n>        time = one page of 1 000 children after a cursor 2 000 rows before the end
//   V3ListFirstPage/<n>       time = one V3 list answer of 1 000 children from the start of a listed
//                             folder of n: the page, its records and the folder's own record
//   V3ListDeepPage/<n>        time = the same after a cursor 2 000 rows before the end
// A page costs one range scan of the (parent, sort key, row id) index and the folder's record a
// constant number of lookups, so neither time may grow with n. The databases live in a temporary
// folder removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3CursorCodec.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3SortKey.h"
#include "support/BenchScratchFolder.h"

namespace {

using namespace kestrova;

constexpr std::int64_t kLargeFolder = 1'000'000;
constexpr std::int64_t kSmallFolder = 10'000;
constexpr std::int64_t kRowsPerTransaction = 10'000;
constexpr std::int64_t kPageSize = 1'000;

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-index-bench");
  return folder;
}

struct Folder {
  std::unique_ptr<SQLiteItemIndex> index;
  std::int64_t rowID = 0;
};

std::string nameOf(std::int64_t number) {
  static const char* const stems[] = {"IMG_", "Report ", "scan-", "Notes ", "budget_", "clip"};
  static const char* const extensions[] = {".jpg", ".pdf", ".txt", ".mov", ".docx"};
  char digits[24];
  std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(number));
  return std::string(stems[number % 6]) + digits + extensions[number % 5];
}

// Inserts `count` file rows below `parent`, as a crawl's commit would, in write transactions of
// kRowsPerTransaction rows.
void insertChildren(SQLiteItemIndex& index, std::int64_t parent, const RootID& rootID, std::int64_t count) {
  for (std::int64_t start = 0; start < count; start += kRowsPerTransaction) {
    const std::int64_t end = std::min(count, start + kRowsPerTransaction);
    index.write([&] {
      for (std::int64_t number = start; number < end; ++number) {
        const std::string name = nameOf(number);
        index.writer().run(
            "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
            "  generation, seq, file_key, birth, version_seq, listed_at)\n"
            "VALUES(?, ?, ?, ?, ?, 2, ?, 1700000000, NULL, 1, 0, ?, NULL, 0, NULL)",
            {SQLiteItemIndex::newItemID().rawValue(), rootID.rawValue(), parent, name,
             V3SortKey::make(name, V3ItemKind::file), number * 17, "dev1:" + std::to_string(number + 100)});
      }
    });
  }
}

Folder openFolder(const std::string& label) {
  const auto base = scratch().path() / label;
  std::filesystem::create_directories(base / "Root");
  auto configuration =
      SQLiteItemIndex::Configuration::standard(base / "index.sqlite", {base / "Root"}, IndexExclusions::standard());
  Folder folder;
  folder.index = std::make_unique<SQLiteItemIndex>(std::move(configuration));
  folder.rowID = folder.index->roots()[0].rowID;
  return folder;
}

std::map<std::int64_t, Folder>& folders() {
  static std::map<std::int64_t, Folder> built;
  return built;
}

// A folder of `size` children, built once per run (the insert benchmark builds the large one).
Folder& folderOfSize(std::int64_t size) {
  auto& built = folders();
  if (auto found = built.find(size); found != built.end()) return found->second;
  Folder folder = openFolder("folder-" + std::to_string(size));
  insertChildren(*folder.index, folder.rowID, folder.index->roots()[0].rootID, size);
  return built.emplace(size, std::move(folder)).first->second;
}

void InsertItemRows(benchmark::State& state) {
  for (auto _ : state) {
    Folder folder = openFolder("insert");
    const auto started = std::chrono::steady_clock::now();
    insertChildren(*folder.index, folder.rowID, folder.index->roots()[0].rootID, kLargeFolder);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(elapsed.count());
    // Kept for the page benchmarks, so the million rows are written once.
    folders().emplace(kLargeFolder, std::move(folder));
  }
  state.SetItemsProcessed(kLargeFolder);
}
BENCHMARK(InsertItemRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

std::size_t readPage(Folder& folder, const std::optional<V3CursorPosition>& after) {
  return folder.index->reading(
      [&](IndexView& view, const IndexReadState&) { return view.keysetPage(folder.rowID, after, kPageSize).size(); });
}

void KeysetFirstPage(benchmark::State& state) {
  Folder& folder = folderOfSize(state.range(0));
  for (auto _ : state) {
    const std::size_t rows = readPage(folder, std::nullopt);
    if (rows != static_cast<std::size_t>(kPageSize)) state.SkipWithError("short page");
  }
}
BENCHMARK(KeysetFirstPage)->Arg(kSmallFolder)->Arg(kLargeFolder)->Unit(benchmark::kMicrosecond);

void KeysetDeepPage(benchmark::State& state) {
  Folder& folder = folderOfSize(state.range(0));
  // The position 2 000 rows before the end, found once with an offset (never while paging).
  auto position = folder.index->reading([&](IndexView& view, const IndexReadState&) {
    return view.database().first(
        "SELECT sort_key, rowid FROM items WHERE parent_rowid = ? ORDER BY sort_key, rowid LIMIT 1 OFFSET ?",
        {folder.rowID, state.range(0) - 2 * kPageSize},
        [](const IndexRow& row) { return V3CursorPosition{.sortKey = row.blob(0), .rowID = row.integer(1)}; });
  });
  for (auto _ : state) {
    const std::size_t rows = readPage(folder, position);
    if (rows != static_cast<std::size_t>(kPageSize)) state.SkipWithError("short page");
  }
}
BENCHMARK(KeysetDeepPage)->Arg(kSmallFolder)->Arg(kLargeFolder)->Unit(benchmark::kMicrosecond);

// The V3 list answer as the route dispatcher asks for it, of a folder the crawl has listed.
void listPages(benchmark::State& state, bool deep) {
  Folder& folder = folderOfSize(state.range(0));
  SQLiteItemIndex& index = *folder.index;
  index.write([&] { index.writer().run("UPDATE items SET listed_at = 1700000000 WHERE rowid = ?", {folder.rowID}); });
  const ItemID folderID = index.roots()[0].rootItemID;
  std::optional<V3Cursor> cursor;
  if (deep) {
    cursor = index.reading([&](IndexView& view, const IndexReadState& read) {
      const auto position = view.database().first(
          "SELECT sort_key, rowid FROM items WHERE parent_rowid = ? ORDER BY sort_key, rowid LIMIT 1 OFFSET ?",
          {folder.rowID, state.range(0) - 2 * kPageSize},
          [](const IndexRow& row) { return std::make_pair(row.blob(0), row.integer(1)); });
      return index.codec().make(V3CursorCodec::listScope(folderID), read.epoch, position->first, position->second);
    });
  }
  const std::int64_t budget = V3Limits{}.responsePlaintextMaxBytes;
  for (auto _ : state) {
    const auto page = index.list(V3ListRequest{folderID, cursor, kPageSize}, budget);
    if (page.items.size() != static_cast<std::size_t>(kPageSize) || !page.folder.childCount) {
      state.SkipWithError("short page");
    }
  }
}

void V3ListFirstPage(benchmark::State& state) { listPages(state, false); }
BENCHMARK(V3ListFirstPage)->Arg(1'000)->Arg(kSmallFolder)->Arg(100'000)->Arg(kLargeFolder)->Unit(benchmark::kMicrosecond);

void V3ListDeepPage(benchmark::State& state) { listPages(state, true); }
BENCHMARK(V3ListDeepPage)->Arg(kSmallFolder)->Arg(100'000)->Arg(kLargeFolder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
