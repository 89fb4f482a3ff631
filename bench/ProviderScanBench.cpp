// Scans of a generated tree: a full scan of 100 000 files in 10 000 folders, lazy and with contents
// copied and hashed, and a partial scan after one file changed in a folder of 10 000 siblings
// inside a 100 000-item snapshot. Each run reports entries per second, content bytes per second and
// the peak heap held above the starting level (every allocation of this program is counted).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "core/snapshot/ProviderSnapshotExporter.h"
#include "support/BenchHeapCounter.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Times ProviderSnapshotExporter over two generated trees that the benchmarks share and that are
// built on the first call of tree(). The full scans delete their output before each export,
// outside the timing, so each starts from nothing. The partial scan exports a base snapshot once,
// then rewrites one file and exports the change in each timed round. Before its loop, each run
// sets the shared peak counter to the current live bytes, and reportPeak subtracts that level
// afterwards.
constexpr int kFolders = 10'000;
constexpr int kFilesPerFolder = 10;
constexpr std::size_t kFileBytes = 256;

// A tree made once per process under the temporary folder and removed at exit.
struct Tree {
  // The scan outputs are written under this folder too, so removing it clears them with the trees.
  fs::path base;
  fs::path spread;  // 10 000 folders of 10 files
  fs::path wide;    // one folder of 10 000 files beside 9 000 folders of 10 files
  // Covers spread alone, the tree that the full scans read: 10 000 × 10 × 256 = 25 600 000 bytes.
  std::int64_t contentBytes = 0;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "kestrova-scan-bench-XXXXXX").string();
    base = ::mkdtemp(pattern.data());
    spread = base / "spread";
    wide = base / "wide";
    const std::string contents(kFileBytes, 'x');
    for (int folder = 0; folder < kFolders; ++folder) {
      // Folders are grouped by hundreds, so f1234 lies in d12 and no parent holds more than 100 of
      // them.
      const fs::path directory = spread / ("d" + std::to_string(folder / 100)) / ("f" + std::to_string(folder));
      fs::create_directories(directory);
      for (int file = 0; file < kFilesPerFolder; ++file)
        std::ofstream(directory / ("file" + std::to_string(file) + ".txt")) << contents;
    }
    contentBytes = static_cast<std::int64_t>(kFolders) * kFilesPerFolder * kFileBytes;
    // The files in wide add up to 10 000 siblings + 9 000 × 10 = 100 000.
    fs::create_directories(wide / "siblings");
    for (int file = 0; file < 10'000; ++file) std::ofstream(wide / "siblings" / ("s" + std::to_string(file))) << "s";
    for (int folder = 0; folder < 9'000; ++folder) {
      const fs::path directory = wide / ("d" + std::to_string(folder / 100)) / ("f" + std::to_string(folder));
      fs::create_directories(directory);
      for (int file = 0; file < kFilesPerFolder; ++file)
        std::ofstream(directory / ("file" + std::to_string(file))) << "w";
    }
  }
  ~Tree() {
    // With an error_code the removal cannot throw a filesystem error while the process exits.
    std::error_code error;
    fs::remove_all(base, error);
  }
};

// The local static is built on first use, so that first caller pays for the file creation; callers
// fetch it before their timed loop.
Tree& tree() {
  static Tree shared;
  return shared;
}

void reportPeak(benchmark::State& state, long long startingBytes) {
  state.counters["peak_heap_MB"] = static_cast<double>(benchPeakBytes.load() - startingBytes) / (1024.0 * 1024.0);
}

void fullScan(benchmark::State& state, const ProviderSnapshotExportOptions& options) {
  Tree& shared = tree();
  // Each mode has its own output folder, so neither scan finds the other's files.
  const fs::path output = shared.base / (options.cacheFileContents ? "out-materialized" : "out-lazy");
  const ProviderSnapshotExporter exporter;
  std::size_t items = 0;
  // Read after the tree and the exporter exist, so their memory is part of the starting level and
  // not of the reported peak.
  const long long starting = benchLiveBytes.load();
  // Drops the peak left by setup or an earlier benchmark; without this, a larger old value would
  // be reported here.
  benchPeakBytes.store(starting);
  for (auto _ : state) {
    state.PauseTiming();
    // This also deletes item-identities.json, which lies in the output folder, so no identities
    // carry over between iterations.
    fs::remove_all(output);
    state.ResumeTiming();
    const auto snapshot = exporter.exportSnapshot({shared.spread}, output, dates::fromWholeSeconds(1714558830), options,
                                                  output / "item-identities.json");
    items = snapshot.items.size();
  }
  // kIsRate divides by the measured time, so the item count of the last scan is multiplied by the
  // number of iterations.
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(items) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The figure uses the tree's size in both modes; in a lazy scan it does not mean that those
  // bytes were read.
  state.counters["content_MB_per_s"] = benchmark::Counter(
      static_cast<double>(shared.contentBytes) * static_cast<double>(state.iterations()) / (1024.0 * 1024.0),
      benchmark::Counter::kIsRate);
  reportPeak(state, starting);
}

void BM_FullScanLazy(benchmark::State& state) { fullScan(state, ProviderSnapshotExportOptions::lazyContents); }
void BM_FullScanMaterialized(benchmark::State& state) {
  fullScan(state, ProviderSnapshotExportOptions::materializedContents);
}

void BM_PartialScanOneFileAmongSiblings(benchmark::State& state) {
  Tree& shared = tree();
  const fs::path output = shared.base / "out-partial";
  const ProviderSnapshotExporter exporter;
  const auto options = ProviderSnapshotExportOptions::lazyContents;
  fs::remove_all(output);
  // This untimed export is the snapshot that exportChanges builds on. Its result stays alive
  // through the loop, but is already inside the starting level.
  const auto first = exporter.exportSnapshot({shared.wide}, output, dates::fromWholeSeconds(1714558830), options,
                                             output / "item-identities.json");
  const fs::path touched = shared.wide / "siblings" / "s5000";
  const long long starting = benchLiveBytes.load();
  benchPeakBytes.store(starting);
  int round = 0;
  for (auto _ : state) {
    // The size changes each round, so a change shows even where timestamps are coarse: round 1
    // writes 2 bytes over the original 1, round 6 writes 7 and round 7 writes 1. This write is
    // part of the measured time.
    std::ofstream(touched) << std::string(static_cast<std::size_t>(++round % 7 + 1), 't');
    const auto result = exporter.exportChanges({shared.wide}, {touched.string()}, output,
                                               dates::fromWholeSeconds(1714558830 + round), options,
                                               output / "item-identities.json");
    // A result that is not partial would mean timing a different kind of scan, so the run is
    // marked as failed.
    if (!result.isPartial) state.SkipWithError("the partial scan was refused");
  }
  state.counters["snapshot_items"] = static_cast<double>(first.items.size());
  reportPeak(state, starting);
}

BENCHMARK(BM_FullScanLazy)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FullScanMaterialized)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PartialScanOneFileAmongSiblings)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
