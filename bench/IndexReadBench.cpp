// The folder index's V3 reads and journal retention at scale. Reports:
//   SearchPage/<items>/0     time = the first search page (limit 200) for a common needle ("report",
//                            one name in six) over an index of <items> files in 1 000 folders
//   SearchPage/<items>/1     time = the same for a rare needle (one name of all)
//   ListSubfolderPage/<n>    time = one list page of 1 000 listed subfolders that each hold <n>
//                            children: every record counts its folder's children, so the page
//                            costs 1 000 x <n> index entries
//   RetentionAtRowLimit      time = one retention run over 200 000 deletion rows that removes the one
//                            row past the standard row limit
//   RetentionAtByteLimit     time = one retention run over a journal of 300-byte records at the
//                            standard 30 MiB estimate that removes the one row past it
// A search page scans every served row (there is no text index), so its time grows with the
// index. The databases live in a temporary folder removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3SortKey.h"
#include "support/BenchScratchFolder.h"

namespace {

using namespace kestrova;

constexpr std::int64_t kFolders = 1'000;
constexpr std::int64_t kPageLimit = 200;
constexpr std::int64_t kListPage = 1'000;
constexpr std::int64_t kNow = 1'750'000'000;

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-index-read-bench");
  return folder;
}

std::unique_ptr<SQLiteItemIndex> openIndex(const std::string& label) {
  const auto base = scratch().path() / label;
  std::filesystem::create_directories(base / "Root");
  return std::make_unique<SQLiteItemIndex>(
      SQLiteItemIndex::Configuration::standard(base / "index.sqlite", {base / "Root"}, IndexExclusions::standard()));
}

// Rows are written in SQL rather than bound one by one: millions of rows would otherwise take
// longer to build than to measure. Identifiers are sequential; only the name columns matter here.
// Names cycle through six stems, so "report" lies in one name of six.
constexpr const char* kInsertChildren =
    "WITH RECURSIVE n(x) AS (SELECT ? UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
    "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash, generation, "
    "seq, file_key, birth, version_seq, listed_at) "
    "SELECT printf('item-%s-%064d', ?, x), ?, ?, "
    "  (CASE x % 6 WHEN 0 THEN 'IMG_' WHEN 1 THEN 'Report ' WHEN 2 THEN 'scan-' WHEN 3 THEN 'Notes ' "
    "   WHEN 4 THEN 'budget_' ELSE 'clip' END) || printf('%08d', x) || '.jpg', "
    "  CAST(x'01' || lower((CASE x % 6 WHEN 0 THEN 'IMG_' WHEN 1 THEN 'Report ' WHEN 2 THEN 'scan-' "
    "   WHEN 3 THEN 'Notes ' WHEN 4 THEN 'budget_' ELSE 'clip' END) || printf('%08d', x) || '.jpg') AS BLOB), "
    "  2, x, 1700000000, NULL, 1, 0, NULL, NULL, 0, NULL FROM n";

// `count` files below `parentRowID`, numbered from `first`; `tag` keeps identifiers unique.
void insertChildren(SQLiteItemIndex& index, std::int64_t parentRowID, std::int64_t first, std::int64_t count,
                    const std::string& tag) {
  index.write([&] {
    index.writer().run(kInsertChildren, {first, first + count - 1, tag, index.roots()[0].rootID.rawValue(),
                                         parentRowID});
  });
}

std::int64_t insertFolder(SQLiteItemIndex& index, std::int64_t parentRowID, const std::string& name) {
  return index.write([&] {
    index.writer().run(
        "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash, "
        "generation, seq, file_key, birth, version_seq, listed_at) "
        "VALUES(?, ?, ?, ?, ?, 0, 0, 1700000000, NULL, 1, 0, NULL, NULL, 0, 1700000000)",
        {SQLiteItemIndex::newItemID().rawValue(), index.roots()[0].rootID.rawValue(), parentRowID, name,
         V3SortKey::make(name, V3ItemKind::folder)});
    return index.writer().lastInsertRowID();
  });
}

// An index of `items` files spread over kFolders folders below the root, built once per run.
SQLiteItemIndex& searchIndex(std::int64_t items) {
  static std::map<std::int64_t, std::unique_ptr<SQLiteItemIndex>> built;
  if (auto found = built.find(items); found != built.end()) return *found->second;
  auto index = openIndex("search-" + std::to_string(items));
  const std::int64_t perFolder = items / kFolders;
  for (std::int64_t folder = 0; folder < kFolders; ++folder) {
    char name[32];
    std::snprintf(name, sizeof name, "Folder %04lld", static_cast<long long>(folder));
    const std::int64_t rowID = insertFolder(*index, index->roots()[0].rowID, name);
    insertChildren(*index, rowID, folder * perFolder, perFolder, std::to_string(folder));
  }
  return *built.emplace(items, std::move(index)).first->second;
}

void SearchPage(benchmark::State& state) {
  SQLiteItemIndex& index = searchIndex(state.range(0));
  // The rare needle names one file: the last of the middle folder.
  char rare[24];
  std::snprintf(rare, sizeof rare, "%08lld", static_cast<long long>(state.range(0) / 2 + state.range(0) / kFolders - 1));
  const V3SearchRequest request{state.range(1) == 0 ? "REPORT" : rare, std::nullopt, kPageLimit, std::nullopt};
  const std::size_t expected = state.range(1) == 0 ? static_cast<std::size_t>(kPageLimit) : 1;
  for (auto _ : state) {
    const auto page = index.search(request);
    if (page.hits.size() != expected) state.SkipWithError("unexpected hit count");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(SearchPage)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"items", "rare"})
    ->Unit(benchmark::kMillisecond);

void ListSubfolderPage(benchmark::State& state) {
  const std::int64_t children = state.range(0);
  auto index = openIndex("list-" + std::to_string(children));
  const std::int64_t parent = insertFolder(*index, index->roots()[0].rowID, "Parent");
  for (std::int64_t folder = 0; folder < kListPage; ++folder) {
    char name[32];
    std::snprintf(name, sizeof name, "Sub %04lld", static_cast<long long>(folder));
    const std::int64_t rowID = insertFolder(*index, parent, name);
    insertChildren(*index, rowID, folder * children, children, std::to_string(folder));
  }
  const ItemID parentID = index->reading([&](IndexView& view, const IndexReadState&) { return view.row(parent)->itemID; });
  for (auto _ : state) {
    const auto page = index->list(V3ListRequest{parentID, std::nullopt, kListPage});
    if (page.items.size() != static_cast<std::size_t>(kListPage) || page.items[0].childCount != children) {
      state.SkipWithError("unexpected page");
    }
    benchmark::DoNotOptimize(page);
  }
  // Ten million rows take gigabytes: give the space back before the next benchmark.
  index.reset();
  std::error_code ignored;
  std::filesystem::remove_all(scratch().path() / ("list-" + std::to_string(children)), ignored);
}
BENCHMARK(ListSubfolderPage)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(20);

// Appends `count` journal rows after the high water, with records of `recordBytes` (none when 0).
void appendJournal(SQLiteItemIndex& index, std::int64_t count, std::int64_t recordBytes) {
  const std::int64_t first = index.highWater() + 1;
  index.write([&] {
    index.writer().run(
        "WITH RECURSIVE n(x) AS (SELECT ? UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
        "INSERT INTO journal(seq, op, item_id, parent_id, previous_parent_id, record, created_at) "
        "SELECT x, 3, printf('item-%064d', x), NULL, NULL, CASE WHEN ? > 0 THEN randomblob(?) END, ? FROM n",
        {first, first + count - 1, recordBytes, recordBytes, kNow});
    index.writer().setMeta("high_water_seq", std::to_string(first + count - 1));
  });
  index.loadState();
}

void runRetentionAtLimit(benchmark::State& state, const std::string& label, std::int64_t fill,
                         std::int64_t recordBytes) {
  auto index = openIndex(label);
  appendJournal(*index, fill, recordBytes);
  const auto policy = SQLiteItemIndex::RetentionPolicy::standard();
  index->applyRetention(policy, dates::fromWholeSeconds(kNow));  // start exactly at the limit
  for (auto _ : state) {
    state.PauseTiming();
    appendJournal(*index, 1, recordBytes);
    state.ResumeTiming();
    if (index->applyRetention(policy, dates::fromWholeSeconds(kNow)) != 1) state.SkipWithError("expected one row");
  }
}

void RetentionAtRowLimit(benchmark::State& state) {
  runRetentionAtLimit(state, "retention-rows", SQLiteItemIndex::RetentionPolicy::standard().maximumRecords, 0);
}
BENCHMARK(RetentionAtRowLimit)->Unit(benchmark::kMillisecond)->Iterations(30);

void RetentionAtByteLimit(benchmark::State& state) {
  // 300 + 69 + 64 = 433 estimated bytes a row: a little over 72 000 rows reach 30 MiB.
  runRetentionAtLimit(state, "retention-bytes", 80'000, 300);
}
BENCHMARK(RetentionAtByteLimit)->Unit(benchmark::kMillisecond)->Iterations(30);

// The idle tick's retention: a journal of 100 000 rows within every limit, nothing to remove. Its
// cost should not follow the journal's length.
void RetentionWithNothingToCut(benchmark::State& state) {
  auto index = openIndex("retention-idle-" + std::to_string(state.range(0)));
  appendJournal(*index, state.range(0), 150);  // 283 estimated bytes a row: 28 MB at 100 000
  const auto policy = SQLiteItemIndex::RetentionPolicy::standard();
  for (auto _ : state) {
    if (index->applyRetention(policy, dates::fromWholeSeconds(kNow)) != 0) state.SkipWithError("expected nothing");
  }
}
BENCHMARK(RetentionWithNothingToCut)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
