// The phone-side provider store at scale: one folder of 1 000 000 files (flat), each read beside
// the same keyset SELECT stepped on the bare SQLite API in the same run. Reports:
//   ChildrenPage/0           time = one `children` page of 200 from the start of the folder
//   ChildrenPage/900000      time = one page of 200 after the position of the 900 000th child
//   BareChildrenPage/<n>     time = the same page's SELECT, prepared once, every column read
//   WorkingSetScan           time = the whole store (1 000 001 rows) through `workingSet` pages of
//                            1 000; items_per_second = rows per second
//   BareWorkingSetScan       time = the same scan's SELECTs on the bare API
// A page is one range scan of an index that matches its order, so its time must not grow with its
// depth; the gap to the bare SELECT is what turning rows into items costs. The store lives in a
// temporary folder removed at exit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3SortKey.h"
#include "support/BenchScratchFolder.h"
#include "support/BenchPairs.h"

namespace {

using namespace kestrova;

constexpr std::int64_t kChildren = 1'000'000;
constexpr std::int64_t kRowsPerTransaction = 10'000;
constexpr std::int64_t kChildrenPage = 200;
constexpr std::int64_t kScanPage = 1'000;

const std::string kColumns =
    "item_id, parent_id, root_id, name, kind, size, mtime, content_hash, generation, child_count,\n"
    "  folder_version, seq, sync_state, cached_content_path, local_only, materialized, seen_generation";
const std::string kBareChildrenSQL = "SELECT " + kColumns +
                                     " FROM items INDEXED BY items_children WHERE parent_id = ? AND"
                                     " (sort_key, item_id) > (?, ?) AND item_id != ? ORDER BY sort_key, item_id LIMIT ?";
const std::string kBareFirstChildrenSQL =
    "SELECT " + kColumns + " FROM items INDEXED BY items_children WHERE parent_id = ? ORDER BY sort_key, item_id LIMIT ?";
const std::string kBareScanSQL = "SELECT " + kColumns +
                                 " FROM items INDEXED BY items_order WHERE (sort_key, item_id) > (?, ?) AND"
                                 " item_id != ? ORDER BY sort_key, item_id LIMIT ?";
const std::string kBareFirstScanSQL =
    "SELECT " + kColumns + " FROM items INDEXED BY items_order ORDER BY sort_key, item_id LIMIT ?";

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-provider-store-bench");
  return folder;
}

std::string nameOf(std::int64_t number) {
  static const char* const stems[] = {"IMG_", "Report ", "scan-", "Notes ", "budget_", "clip"};
  static const char* const extensions[] = {".jpg", ".pdf", ".txt", ".mov", ".docx"};
  char digits[24];
  std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(number));
  return std::string(stems[number % 6]) + digits + extensions[number % 5];
}

V3ItemRecord childRecord(std::int64_t number) {
  char id[32];
  std::snprintf(id, sizeof id, "item-%09lld", static_cast<long long>(number));
  return V3ItemRecord{.itemID = ItemID(id),
                      .parentID = ItemID("folder"),
                      .rootID = RootID("root"),
                      .name = nameOf(number),
                      .kind = V3ItemKind::file,
                      .size = number * 17,
                      .modifiedAt = 1'700'000'000,
                      .contentHash = "sha256:" + std::to_string(number),
                      .generation = 1,
                      .seq = number + 1};
}

// The store, written once per run through the index's own writes, and a second, bare connection.
struct Store {
  std::unique_ptr<SQLiteProviderLocalIndex> index;
  sqlite3* bare = nullptr;
};

Store& store() {
  static Store built = [] {
    Store made;
    const auto path = scratch().path() / "provider-index.sqlite";
    made.index = std::make_unique<SQLiteProviderLocalIndex>(path, 0);
    auto& index = *made.index;
    index.write([&] {
      index.writeItem(ProviderLocalItem{.record = V3ItemRecord{.itemID = ItemID("folder"),
                                                               .rootID = RootID("root"),
                                                               .name = "Folder",
                                                               .kind = V3ItemKind::folder,
                                                               .seq = 1}},
                      std::nullopt);
    });
    for (std::int64_t start = 0; start < kChildren; start += kRowsPerTransaction) {
      index.write([&] {
        for (std::int64_t number = start; number < start + kRowsPerTransaction; ++number) {
          index.writeItem(ProviderLocalItem{.record = childRecord(number)}, std::nullopt);
        }
      });
    }
    if (sqlite3_open_v2(path.c_str(), &made.bare, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open the store beside the index");
    }
    return made;
  }();
  return built;
}

// The position of the `offset`th child, found once with an offset (never while paging).
std::optional<ProviderKeysetPosition> childPosition(std::int64_t offset) {
  if (offset == 0) return std::nullopt;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(store().bare,
                     "SELECT sort_key, item_id FROM items INDEXED BY items_children WHERE parent_id = 'folder'"
                     " ORDER BY sort_key, item_id LIMIT 1 OFFSET ?",
                     -1, &statement, nullptr);
  sqlite3_bind_int64(statement, 1, offset - 1);
  std::optional<ProviderKeysetPosition> position;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* key = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
    const int length = sqlite3_column_bytes(statement, 0);
    position = ProviderKeysetPosition{
        .sortKey = Bytes(key, key + length),
        .itemID = ItemID(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))),
    };
  }
  sqlite3_finalize(statement);
  return position;
}

// Steps a bound statement to its end, reading every column as the index's decoding does, and
// returns the row count and the position of the last row.
std::int64_t stepAll(sqlite3_stmt* statement, std::optional<ProviderKeysetPosition>* last) {
  std::int64_t rows = 0;
  std::string lastID;
  std::string lastName;
  std::int64_t lastKind = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++rows;
    std::int64_t checksum = 0;
    for (int column = 0; column < 17; ++column) {
      if (sqlite3_column_type(statement, column) == SQLITE_INTEGER) {
        checksum += sqlite3_column_int64(statement, column);
      } else {
        checksum += sqlite3_column_bytes(statement, column);
      }
    }
    benchmark::DoNotOptimize(checksum);
    if (last != nullptr) {
      lastID = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      lastName = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
      lastKind = sqlite3_column_int64(statement, 4);
    }
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // As the store's caller does: the next position from the last row's name and kind.
  if (last != nullptr && rows > 0) {
    *last = ProviderKeysetPosition{.sortKey = V3SortKey::make(lastName, static_cast<V3ItemKind>(lastKind)),
                                   .itemID = ItemID(lastID)};
  }
  return rows;
}

void bindPosition(sqlite3_stmt* statement, int first, const ProviderKeysetPosition& position) {
  sqlite3_bind_blob(statement, first, position.sortKey.data(), static_cast<int>(position.sortKey.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, first + 1, position.itemID.rawValue().c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, first + 2, position.itemID.rawValue().c_str(), -1, SQLITE_TRANSIENT);
}

void ChildrenPage(benchmark::State& state) {
  auto& index = *store().index;
  const auto position = childPosition(state.range(0));
  for (auto _ : state) {
    const auto page = index.children(ItemID("folder"), position, kChildrenPage);
    if (static_cast<std::int64_t>(page.size()) != kChildrenPage) state.SkipWithError("short page");
  }
}

void BareChildrenPage(benchmark::State& state) {
  const auto position = childPosition(state.range(0));
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(store().bare, (position ? kBareChildrenSQL : kBareFirstChildrenSQL).c_str(), -1, &statement,
                     nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(statement, 1, "folder", -1, SQLITE_TRANSIENT);
    int next = 2;
    if (position) {
      bindPosition(statement, 2, *position);
      next = 5;
    }
    sqlite3_bind_int64(statement, next, kChildrenPage);
    if (stepAll(statement, nullptr) != kChildrenPage) state.SkipWithError("short page");
  }
  sqlite3_finalize(statement);
}
// Ours and its anchor alternate, round after round (support/BenchPairs.h), so that both meet the
// same minute of this shared machine.
const bool pageRoundsRegistered = registerAlternatingRounds(
    {{"ChildrenPage", ChildrenPage},
     {"BareChildrenPage", BareChildrenPage}},
    [](benchmark::internal::Benchmark* run) { run->Arg(0)->Arg(900'000)->Unit(benchmark::kMicrosecond); });

void WorkingSetScan(benchmark::State& state) {
  auto& index = *store().index;
  std::int64_t rows = 0;
  for (auto _ : state) {
    std::optional<ProviderKeysetPosition> after;
    rows = 0;
    for (;;) {
      const auto page = index.workingSet(after, kScanPage);
      if (page.empty()) break;
      rows += static_cast<std::int64_t>(page.size());
      const auto& last = page.back().record;
      after = ProviderKeysetPosition{.sortKey = V3SortKey::make(last.name, last.kind), .itemID = last.itemID};
    }
  }
  if (rows != kChildren + 1) state.SkipWithError("scan missed rows");
  state.SetItemsProcessed(state.iterations() * rows);
}

void BareWorkingSetScan(benchmark::State& state) {
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* next = nullptr;
  sqlite3_prepare_v2(store().bare, kBareFirstScanSQL.c_str(), -1, &first, nullptr);
  sqlite3_prepare_v2(store().bare, kBareScanSQL.c_str(), -1, &next, nullptr);
  std::int64_t rows = 0;
  for (auto _ : state) {
    std::optional<ProviderKeysetPosition> after;
    rows = 0;
    for (;;) {
      sqlite3_stmt* statement = after ? next : first;
      int limitIndex = 1;
      if (after) {
        bindPosition(statement, 1, *after);
        limitIndex = 4;
      }
      sqlite3_bind_int64(statement, limitIndex, kScanPage);
      const std::int64_t pageRows = stepAll(statement, &after);
      if (pageRows == 0) break;
      rows += pageRows;
    }
  }
  if (rows != kChildren + 1) state.SkipWithError("scan missed rows");
  state.SetItemsProcessed(state.iterations() * rows);
  sqlite3_finalize(first);
  sqlite3_finalize(next);
}
// The scans alternate the same way, one timed scan each.
const bool scanRoundsRegistered = registerAlternatingRounds(
    {{"WorkingSetScan", WorkingSetScan},
     {"BareWorkingSetScan", BareWorkingSetScan}},
    [](benchmark::internal::Benchmark* run) { run->Iterations(1)->Unit(benchmark::kMillisecond); });

}  // namespace

BENCHMARK_MAIN();
