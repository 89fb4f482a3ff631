// Encoding and decoding of sync item records in the V3 body form. One iteration is a batch of 1000
// records, so the time column reads as time per 1000 records.
#include <benchmark/benchmark.h>

#include "core/records/ItemRecord.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace {

// Built from the index alone, so both benchmarks work on the same records. With 1000 records an id
// has 62 to 64 characters, and 50 neighbours share a parent: indexes 0 to 49 get item-parent-0.
std::vector<ItemRecord> makeRecords(int count) {
  std::vector<ItemRecord> records;
  records.reserve(static_cast<size_t>(count));
  for (int index = 0; index < count; ++index) {
    const std::string number = std::to_string(index);
    // One record in three carries a 64-character hash, 334 of 1000, so the present and the absent
    // form are both coded.
    records.emplace_back(ItemID("item-" + std::string(56, 'a') + number), RootID("root-documents"),
                         ItemID("item-parent-" + std::to_string(index / 50)), "Report " + number + " (final).pdf",
                         ItemKind::file, SyncGeneration(index), SyncGeneration(index / 2),
                         index % 3 == 0 ? std::optional<std::string>(std::string(64, 'f')) : std::nullopt,
                         1'000'000 + index, dates::fromWholeSeconds(1'700'000'000 + index), std::nullopt,
                         SyncGeneration(index / 2), DeviceID("mac-agent-studio"), SyncState::synced);
  }
  return records;
}

void encodeItemRecords(benchmark::State& state) {
  const auto records = makeRecords(1000);
  size_t bytes = 0;
  for (auto _ : state) {
    const Bytes body = V3Protocol::encode(records);
    // Overwritten, not summed: each pass encodes the same records, so the last size stands for one
    // batch.
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
// Microseconds per 1000 records read directly as nanoseconds per record: 500 us is 500 ns each.
BENCHMARK(encodeItemRecords)->Unit(benchmark::kMicrosecond);

void decodeItemRecords(benchmark::State& state) {
  const Bytes body = V3Protocol::encode(makeRecords(1000));
  for (auto _ : state) {
    // The vector is destroyed inside the loop, so the time includes freeing the records as well as
    // decoding them.
    auto decoded = V3Protocol::decode<std::vector<ItemRecord>>(body);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(decodeItemRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
