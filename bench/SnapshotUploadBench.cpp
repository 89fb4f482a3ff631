// Uploading a snapshot of 10 000 items, 1 000 of them cached files of 256 KiB (256 MiB of content),
// beside the machine's raw AES-256-GCM speed as `openssl speed -evp aes-256-gcm` measures it in the
// same run. One iteration is the whole snapshot, so the time column reads as time per upload.
//   Build:           sealing every cached file into its asset file (the builder alone)
//   BuildAndSave:    the same, then one save of all records into the SQLite store
//   OpenSSLSpeed:    the openssl tool over 256 KiB blocks; its bytes_per_second is the ceiling
// peakRSS_MiB is the process's high-water mark after the benchmark: Build runs first, so its figure
// shows what sealing holds (one piece per file), BuildAndSave's what the store's save adds; the
// three run in three alternating rounds ("Build/round:<n>"), so only the first round's peaks say
// that. openssl seals in memory and reads and writes no file: it is a ceiling, not like work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <sstream>

#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitSnapshotExchange.h"
#include "core/cloud/ProviderSnapshotCloudKitUploadBuilder.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/files/AtomicFile.h"
#include "platform/process/CommandRunner.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace {

constexpr int kItems = 10000;
constexpr int kCachedFiles = 1000;
constexpr std::size_t kFileSize = 256 * 1024;

double peakRSSMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The snapshot folder, made once: the files are written one at a time.
struct Fixture {
  testing::TemporaryFolder folder;
  std::filesystem::path snapshotDirectory = folder.folder("ProviderSnapshot");
  ProviderSnapshot snapshot;

  Fixture() {
    snapshot.generatedAt = dates::fromWholeSeconds(1'800'000'000);
    snapshot.roots = {{RootID("root-1"), ItemID("top"), "Documents"}};
    snapshot.items.push_back({ItemID("top"), std::nullopt, RootID("root-1"), "Documents", ItemKind::folder, 0,
                              snapshot.generatedAt, std::nullopt, std::nullopt, SyncGeneration(1), std::nullopt,
                              SyncState::materialized});
    std::filesystem::create_directories(snapshotDirectory / "contents");
    Bytes content(kFileSize);
    for (int index = 1; index < kItems; ++index) {
      const std::string id = "item-" + std::to_string(index);
      const bool cached = index <= kCachedFiles;
      ProviderItemSnapshot item{ItemID(id), ItemID("top"), RootID("root-1"), id + ".dat", ItemKind::file,
                                cached ? static_cast<std::int64_t>(kFileSize) : 10, snapshot.generatedAt,
                                std::string(64, 'a'), "contents/" + id + ".bin", SyncGeneration(index), std::nullopt,
                                cached ? SyncState::materialized : SyncState::evictable};
      if (cached) {
        for (std::size_t offset = 0; offset < content.size(); ++offset) {
          content[offset] = static_cast<std::uint8_t>((offset * 131 + index) & 0xff);
        }
        AtomicFile::write(snapshotDirectory / ("contents/" + id + ".bin"), ByteView(content), 0600);
      }
      snapshot.items.push_back(std::move(item));
    }
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

ProviderSnapshotRootKeyMaterial material(const ProviderRootSnapshot&) {
  return ProviderSnapshotRootKeyMaterial(RootContentKey(Bytes(32, 0x11)), bytesOf("wrapped"), std::nullopt, 1);
}

void BM_Build(benchmark::State& state) {
  auto& snapshot = fixture();
  testing::TemporaryFolder assets;
  const ProviderSnapshotCloudKitUploadBuilder builder(assets.path());
  for (auto _ : state) {
    benchmark::DoNotOptimize(builder.build(snapshot.snapshot, snapshot.snapshotDirectory, DeviceID("mac-1"), material));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kCachedFiles * kFileSize));
  state.counters["peakRSS_MiB"] = peakRSSMiB();
  benchRecordMachine(state);
}

void BM_BuildAndSave(benchmark::State& state) {
  auto& snapshot = fixture();
  testing::TemporaryFolder work;
  SQLiteRecordStore store(work / "records.sqlite");
  CloudKitProductionDatabase database(store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, work / "assets"));
  const ProviderSnapshotCloudKitUploadBuilder builder(work / "assets");
  for (auto _ : state) {
    const auto upload = builder.build(snapshot.snapshot, snapshot.snapshotDirectory, DeviceID("mac-1"), material);
    benchmark::DoNotOptimize(database.save(CloudKitSnapshotExchange().payloads(upload)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kCachedFiles * kFileSize));
  state.counters["peakRSS_MiB"] = peakRSSMiB();
  benchRecordMachine(state);
}

// "AES-256-GCM    3811006.96k": thousands of bytes per second for the one block size asked.
void BM_OpenSSLSpeed(benchmark::State& state) {
  SpawnCommandRunner runner;
  double bytesPerSecond = 0;
  for (auto _ : state) {
    const auto result = runner.run(Command{{"openssl", "speed", "-evp", "aes-256-gcm", "-seconds", "1", "-bytes",
                                            std::to_string(kFileSize)},
                                           {}, "", std::nullopt, std::chrono::seconds(30), 1 << 20});
    std::istringstream lines(result.standardOutput);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("AES-256-GCM")) continue;
      std::istringstream fields(line.substr(std::string("AES-256-GCM").size()));
      double thousands = 0;
      fields >> thousands;
      bytesPerSecond = thousands * 1000;
    }
    if (bytesPerSecond == 0) state.SkipWithError("openssl speed gave no figure");
  }
  state.counters["bytes_per_second"] = bytesPerSecond;
  benchRecordMachine(state);
}

// The builder, the builder with the save, and openssl alternate, round after round
// (support/BenchPairs.h), so that all three meet the same minute of this shared machine.
const bool uploadRoundsRegistered = registerAlternatingRounds(
    {{"Build", BM_Build}, {"BuildAndSave", BM_BuildAndSave}, {"OpenSSLSpeed", BM_OpenSSLSpeed}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime(); });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
