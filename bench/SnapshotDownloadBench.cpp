// The phone's download of a 10 000-item snapshot from the SQLite record store, beside the hydrator
// alone on the same records in the same run. One iteration is one whole download into an emptied
// folder. Every content file is flushed to disk before it is used, so on a busy disk the flushes,
// not the CPU, set the real time: compare the CPU column too.
//   HydrateAlone:        the hydrator writing the folder from records and contents held in memory
//   DownloadAndHydrate:  fetching every Root, Item, Blob and KeyEnvelope record, decoding them,
//                        opening each blob a piece at a time into a staged file, and the hydrator
//                        moving the staged files in
// peakRSS_MiB is the process's high-water mark after the benchmark; HydrateAlone runs first.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitProviderSnapshotDownloader.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace {

constexpr int kItems = 10000;  // one root folder and 9 999 files
constexpr std::size_t kFileSize = 4096;
const RootContentKey kKey(Bytes(32, 0x33));

double peakRSSMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Fixture {
  testing::TemporaryFolder folder;
  SQLiteRecordStore store{folder / "records.sqlite"};
  CloudKitProductionDatabase database{store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, folder / "assets")};
  std::vector<RootRecord> roots;
  std::vector<ItemRecord> items;
  std::vector<DownloadedProviderFileContent> contents;

  Fixture() {
    const Date at = dates::fromWholeSeconds(1'800'000'000);
    const KeyEnvelopeRecord envelope(KeyEnvelopeID("K1"), RootID("R1"), DeviceID("phone-1"), Bytes{1}, 1, std::nullopt);
    roots.push_back(RootRecord(RootID("R1"), "Docs", DeviceID("mac-1"), at, "owner"));
    items.push_back(ItemRecord(ItemID("top"), RootID("R1"), std::nullopt, "Docs", ItemKind::folder, SyncGeneration(1),
                               SyncGeneration(1), std::nullopt, 0, at, std::nullopt, SyncGeneration(1),
                               DeviceID("mac-1"), SyncState::synced));
    const CloudKitRecordMapper mapper;
    std::vector<CloudRecordPayload> payloads{mapper.payload(roots[0]), mapper.payload(items[0]), mapper.payload(envelope)};
    for (int index = 1; index < kItems; ++index) {
      const std::string id = "item-" + std::to_string(index);
      Bytes data(kFileSize, static_cast<std::uint8_t>(index));
      const auto digest = Sha256::hash(ByteView(data));
      const std::string hash = Hex::encode(ByteView(digest.data(), digest.size()));
      ItemRecord item(ItemID(id), RootID("R1"), ItemID("top"), "File " + std::to_string(index), ItemKind::file,
                      SyncGeneration(1), SyncGeneration(1), hash, static_cast<std::int64_t>(kFileSize), at,
                      std::nullopt, SyncGeneration(1), DeviceID("mac-1"), SyncState::materialized);
      BlobRecord blob(BlobID("blob-" + id), item.itemID, hash, 0, HalfOpenRange{0, static_cast<std::int64_t>(kFileSize)},
                      Bytes{0}, envelope.keyEnvelopeID, SyncState::synced, SyncGeneration(1));
      const Bytes aad = CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(blob, item, envelope);
      blob.encryptedAsset = EncryptedBlobStore().encrypt(ByteView(data), kKey, envelope.keyEnvelopeID, ByteView(aad))
                                .combinedSealedBox;
      payloads.push_back(mapper.payload(item));
      payloads.push_back(mapper.payload(blob));
      items.push_back(std::move(item));
      contents.push_back(DownloadedProviderFileContent{ItemID(id), std::move(data)});
    }
    database.save(payloads);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_HydrateAlone(benchmark::State& state) {
  auto& world = fixture();
  testing::TemporaryFolder target;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(target / "snapshot");
    state.ResumeTiming();
    const auto snapshot = ProviderSnapshotHydrator::hydrate(world.roots, world.items, world.contents,
                                                            target / "snapshot", dates::fromWholeSeconds(1'800'000'100));
    if (snapshot.items.size() != static_cast<std::size_t>(kItems)) state.SkipWithError("short snapshot");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["peakRSS_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_HydrateAlone)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_DownloadAndHydrate(benchmark::State& state) {
  auto& world = fixture();
  testing::TemporaryFolder target;
  const CloudKitEncryptedBlobMaterializer materializer(EncryptedBlobStore(), [](const KeyEnvelopeRecord&) { return kKey; });
  const CloudKitProviderSnapshotDownloader downloader(
      world.database,
      {CloudKitSchema::RecordType::root, CloudKitSchema::RecordType::item, CloudKitSchema::RecordType::blob,
       CloudKitSchema::RecordType::keyEnvelope},
      [&](const CloudKitBlobMaterializationContext& context, const std::filesystem::path& file) {
        materializer.materializeToFile(context, file);
      });
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(target / "snapshot");
    state.ResumeTiming();
    const auto result = downloader.syncDown(target / "snapshot", dates::fromWholeSeconds(1'800'000'100));
    if (result.hydratedSnapshot.items.size() != static_cast<std::size_t>(kItems)) state.SkipWithError("short snapshot");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["peakRSS_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_DownloadAndHydrate)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
