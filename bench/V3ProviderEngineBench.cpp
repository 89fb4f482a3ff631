// The provider engine's enumeration of one folder of 100 000 files, served by the agent's SQLite
// index through the in-process V3 loopback, into the phone's SQLite provider store. Reports:
//   EngineFirstEnumeration  items_per_second = items the host receives while the engine lists the
//                           folder from the agent and writes every page into a new store (host
//                           pages of 200; pages of 1 000 from the agent)
//   ClientBarePaging        items_per_second = the same folder paged with the V3 client alone
//                           (pages of 1 000, nothing stored), for comparison in the same run
//   EngineStorePages        items_per_second = host pages of 200 served from the store once the
//                           folder is listed, no request to the agent
// The folder is written once, as a crawl's commit would, and shared by the three.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "agent/index/SQLiteItemIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/v3/V3SortKey.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "support/BenchScratchFolder.h"

namespace {

using namespace kestrova;

constexpr std::int64_t kChildren = 100'000;
constexpr std::int64_t kHostPage = 200;

std::string nameOf(std::int64_t number) {
  static const char* const stems[] = {"IMG_", "Report ", "scan-", "Notes ", "budget_", "clip"};
  static const char* const extensions[] = {".jpg", ".pdf", ".txt", ".mov", ".docx"};
  char digits[24];
  std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(number));
  return std::string(stems[number % 6]) + digits + extensions[number % 5];
}

// The agent side: an SQLite index whose single root holds the folder's files.
struct Agent {
  BenchScratchFolder scratch{"kestrova-engine-bench"};
  std::shared_ptr<SQLiteItemIndex> index;
  std::shared_ptr<V3LoopbackTransport> transport;
  ItemID rootItemID{"item-unset"};

  Agent() {
    std::filesystem::create_directories(scratch.path() / "Root");
    index = std::make_shared<SQLiteItemIndex>(SQLiteItemIndex::Configuration::standard(
        scratch.path() / "index.sqlite", {scratch.path() / "Root"}, IndexExclusions::standard()));
    const IndexRootContext& root = index->roots()[0];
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
    rootItemID = root.rootItemID;
    transport = std::make_shared<V3LoopbackTransport>(index);
  }

  static Agent& shared() {
    static Agent agent;
    return agent;
  }
};

std::unique_ptr<V3ProviderEngine> engineOver(Agent& agent) {
  V3ProviderEngine::Setup setup;
  setup.store = SQLiteProviderLocalIndex::inMemory(0);
  setup.client = V3Client(agent.transport, "ios-bench");
  return std::make_unique<V3ProviderEngine>(std::move(setup));
}

// Every host page of the top level (the single root's folder); the items received.
std::int64_t enumerateAll(V3ProviderEngine& engine) {
  std::int64_t received = 0;
  std::optional<V3PageToken> token = V3PageToken::first();
  while (token) {
    const auto page = engine.enumerate(V3EngineContainer::root(), *token, kHostPage);
    received += static_cast<std::int64_t>(page.items.size());
    token = page.nextPage;
  }
  return received;
}

void report(benchmark::State& state, std::int64_t items, bool complete) {
  if (!complete) state.SkipWithError("the folder was not served whole");
  state.counters["items_per_second"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}

void EngineFirstEnumeration(benchmark::State& state) {
  Agent& agent = Agent::shared();
  std::int64_t items = 0;
  bool complete = true;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = engineOver(agent);
    state.ResumeTiming();
    const std::int64_t received = enumerateAll(*engine);
    complete = complete && received == kChildren;
    items += received;
  }
  report(state, items, complete);
}
BENCHMARK(EngineFirstEnumeration)->Unit(benchmark::kMillisecond);

void ClientBarePaging(benchmark::State& state) {
  Agent& agent = Agent::shared();
  const V3Client client(agent.transport, "ios-bench");
  std::int64_t items = 0;
  bool complete = true;
  for (auto _ : state) {
    std::int64_t received = 0;
    std::optional<V3Cursor> cursor;
    do {
      const auto page = client.list(agent.rootItemID, cursor, 1000);
      received += static_cast<std::int64_t>(page.items.size());
      cursor = page.nextCursor;
    } while (cursor);
    complete = complete && received == kChildren;
    items += received;
  }
  report(state, items, complete);
}
BENCHMARK(ClientBarePaging)->Unit(benchmark::kMillisecond);

void EngineStorePages(benchmark::State& state) {
  Agent& agent = Agent::shared();
  auto engine = engineOver(agent);
  bool complete = enumerateAll(*engine) == kChildren;
  std::int64_t items = 0;
  for (auto _ : state) {
    const std::int64_t received = enumerateAll(*engine);
    complete = complete && received == kChildren;
    items += received;
  }
  report(state, items, complete);
}
BENCHMARK(EngineStorePages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
