// Root file events on inotify.
//
// BurstToWakeup: 100 000 empty files created across 1 000 folders as fast as one thread can, timed
// from the first creation until every event of the burst (a create and a close-after-write per
// file) has reached AgentWakeup through the root file-event monitor. "overflows" counts bursts in
// which the kernel queue overflowed (the monitor then asks for a full scan and the count stops
// short); a healthy run shows 0.
//
// WatchMemory: the memory that watching 100 000 folders costs. "userBytesPerWatch" is the heap the
// stream's bookkeeping takes per folder; "kernelBytesPerWatch" is the growth of unreclaimable slab
// memory per watch as /proc/meminfo reports it, which other activity on the machine can blur.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/monitors/SelectedRootFileEventMonitor.h"
#include "agent/common/AgentWakeup.h"
#include "platform/events/FileEventStream.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

fs::path makeTop(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

// Counts what reaches the wake-up object on its way there.
class CountingSink final : public AgentFileEventSink {
 public:
  explicit CountingSink(AgentWakeup& wakeup) : wakeup_(wakeup) {}
  void recordFileEvents(const std::vector<std::string>& paths, bool requiresFullScan) override {
    wakeup_.recordFileEvents(paths, requiresFullScan);
    paths_ += static_cast<std::int64_t>(paths.size());
    if (requiresFullScan) fullScan_ = true;
  }
  std::int64_t paths() const { return paths_; }
  bool fullScan() const { return fullScan_; }
  void reset() {
    paths_ = 0;
    fullScan_ = false;
  }

 private:
  AgentWakeup& wakeup_;
  std::atomic<std::int64_t> paths_{0};
  std::atomic<bool> fullScan_{false};
};

void BurstToWakeup(benchmark::State& state) {
  constexpr int kFolders = 1000;
  constexpr int kFilesPerFolder = 100;
  constexpr std::int64_t kEventsPerFile = 2;  // created, closed after writing
  AgentWakeup wakeup(SystemClock::shared());
  auto sink = std::make_shared<CountingSink>(wakeup);
  std::int64_t overflows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path top = makeTop("kestrova-burst");
    for (int folder = 0; folder < kFolders; ++folder) fs::create_directory(top / ("f" + std::to_string(folder)));
    // The runtime's default latency of half a second would only add a constant; a short one shows
    // the rate.
    SelectedRootFileEventMonitor monitor({top.string()}, 0.01, sink);
    monitor.start();
    sink->reset();
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    for (int file = 0; file < kFilesPerFolder; ++file) {
      for (int folder = 0; folder < kFolders; ++folder) {
        const std::string path = (top / ("f" + std::to_string(folder)) / ("n" + std::to_string(file))).string();
        const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (descriptor >= 0) ::close(descriptor);
      }
    }
    const std::int64_t expected = kFolders * kFilesPerFolder * kEventsPerFile;
    const auto deadline = started + std::chrono::seconds(60);
    while (sink->paths() < expected && !sink->fullScan() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (sink->fullScan()) ++overflows;

    state.PauseTiming();
    monitor.stop();
    while (wakeup.consumeFileEvents()) {
    }
    fs::remove_all(top);
    state.ResumeTiming();
  }
  const double files = static_cast<double>(kFolders) * kFilesPerFolder;
  state.counters["files_per_second"] =
      benchmark::Counter(files * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["events_per_second"] = benchmark::Counter(
      files * kEventsPerFile * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["overflows"] = static_cast<double>(overflows);
}
BENCHMARK(BurstToWakeup)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t unreclaimableSlabBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::int64_t kilobytes = 0;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "SUnreclaim:") return kilobytes * 1024;
  }
  return 0;
}

void WatchMemory(benchmark::State& state) {
  constexpr int kOuter = 1000;
  constexpr int kInner = 99;  // 1 000 + 99 000 folders below the top
  const fs::path top = makeTop("kestrova-watches");
  for (int outer = 0; outer < kOuter; ++outer) {
    for (int inner = 0; inner < kInner; ++inner) {
      fs::create_directories(top / ("o" + std::to_string(outer)) / ("i" + std::to_string(inner)));
    }
  }
  double userBytes = 0, kernelBytes = 0, watches = 0, shortfall = 0;
  for (auto _ : state) {
    const auto heapBefore = ::mallinfo2().uordblks;
    const auto slabBefore = unreclaimableSlabBytes();
    FileEventStream stream({top.string()}, std::chrono::microseconds(0), [](const std::vector<FileEvent>&) {});
    stream.start();
    watches = static_cast<double>(stream.watchedFolderCount());
    userBytes = static_cast<double>(::mallinfo2().uordblks - heapBefore);
    kernelBytes = static_cast<double>(unreclaimableSlabBytes() - slabBefore);
    shortfall = stream.watchShortfall() ? 1 : 0;
    stream.stop();
  }
  state.counters["watches"] = watches;
  state.counters["userBytesPerWatch"] = watches > 0 ? userBytes / watches : 0;
  state.counters["kernelBytesPerWatch"] = watches > 0 ? kernelBytes / watches : 0;
  state.counters["userMiB"] = userBytes / (1024 * 1024);
  state.counters["watchLimitMet"] = shortfall;
  fs::remove_all(top);
}
BENCHMARK(WatchMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
