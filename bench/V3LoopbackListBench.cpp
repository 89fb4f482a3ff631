// Listing one folder of 10 000 files through the in-process V3 loopback, page after page with the
// default limit of 1 000, from two indexes in the same run. Reports:
//   LoopbackListInMemory   pages_per_second = list pages answered by the in-memory index
//   LoopbackListSQLite     pages_per_second = list pages answered by the agent's SQLite index
// Each iteration pages the whole folder from no cursor to the end (10 pages), through the full
// request and answer encoding of the loopback. The in-memory index scans and sorts the folder on
// every page by design (no secondary structure), where SQLite reads one range of its index. The two
// run in three alternating rounds ("<name>/round:<n>"), each index built afresh for its run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "agent/index/SQLiteItemIndex.h"
#include "phone/doubles/InMemoryAgentItemIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "core/v3/V3SortKey.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

namespace {

using namespace kestrova;

constexpr std::int64_t kChildren = 10'000;
constexpr std::int64_t kPageLimit = 1'000;

std::string nameOf(std::int64_t number) {
  static const char* const stems[] = {"IMG_", "Report ", "scan-", "Notes ", "budget_", "clip"};
  static const char* const extensions[] = {".jpg", ".pdf", ".txt", ".mov", ".docx"};
  char digits[24];
  std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(number));
  return std::string(stems[number % 6]) + digits + extensions[number % 5];
}

// Pages the folder to its end through the transport; returns the pages read, or 0 when the
// listing did not serve every child.
std::int64_t pageThrough(V3Transport& transport, const ItemID& folderID) {
  V3ListRequest request{.folderID = folderID, .cursor = std::nullopt, .limit = kPageLimit};
  std::int64_t pages = 0;
  std::int64_t served = 0;
  do {
    const auto page = transport.send<V3ListResponse>(V3Route::list, request);
    served += static_cast<std::int64_t>(page.items.size());
    request.cursor = page.nextCursor;
    ++pages;
  } while (request.cursor);
  return served == kChildren ? pages : 0;
}

void run(benchmark::State& state, V3Transport& transport, const ItemID& folderID) {
  std::int64_t pages = 0;
  for (auto _ : state) {
    const std::int64_t read = pageThrough(transport, folderID);
    if (read == 0) state.SkipWithError("the listing did not serve every child");
    pages += read;
  }
  state.counters["pages_per_second"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
  benchRecordMachine(state);
}

void LoopbackListInMemory(benchmark::State& state) {
  auto index = std::make_shared<InMemoryAgentItemIndex>(
      "bench", 0, std::vector<std::string>{"Root"}, V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames()),
      V3DeleteDisposition::originTrash);
  const ItemID root = index->rootItemIDs().front();
  std::vector<std::string> names;
  for (std::int64_t number = 0; number < kChildren; ++number) names.push_back(nameOf(number));
  index->seedChildren(root, names, V3ItemKind::file);
  V3LoopbackTransport transport(index);
  run(state, transport, root);
}

void LoopbackListSQLite(benchmark::State& state) {
  BenchScratchFolder scratch("kestrova-loopback-bench");
  std::filesystem::create_directories(scratch.path() / "Root");
  auto index = std::make_shared<SQLiteItemIndex>(SQLiteItemIndex::Configuration::standard(
      scratch.path() / "index.sqlite", {scratch.path() / "Root"}, IndexExclusions::standard()));
  const IndexRootContext& root = index->roots()[0];
  // Rows written as a crawl's commit would, the root stamped listed as a finished crawl leaves it.
  index->write([&] {
    for (std::int64_t number = 0; number < kChildren; ++number) {
      const std::string name = nameOf(number);
      index->writer().run(
          "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
          "  generation, seq, file_key, birth, version_seq, listed_at)\n"
          "VALUES(?, ?, ?, ?, ?, 2, ?, 1700000000, NULL, 1, 0, ?, NULL, 0, NULL)",
          {SQLiteItemIndex::newItemID().rawValue(), root.rootID.rawValue(), root.rowID, name,
           V3SortKey::make(name, V3ItemKind::file), number * 17, "dev1:" + std::to_string(number + 100)});
    }
    index->writer().run("UPDATE items SET listed_at = 1700000000 WHERE rowid = ?", {root.rowID});
  });
  V3LoopbackTransport transport(index);
  run(state, transport, root.rootItemID);
}
// The two indexes alternate, round after round (support/BenchPairs.h), so that both meet the same
// minute of this shared machine.
const bool listRoundsRegistered = registerAlternatingRounds(
    {{"LoopbackListSQLite", LoopbackListSQLite}, {"LoopbackListInMemory", LoopbackListInMemory}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMillisecond); });

}  // namespace

BENCHMARK_MAIN();
