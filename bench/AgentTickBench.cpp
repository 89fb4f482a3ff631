// Wall time of an agent tick that has nothing to do (no file events, scan interval not passed),
// against served trees of 10 000, 100 000 and 1 000 000 files, with the real snapshot road (its
// status read and the journal's compaction check run on every tick). The tick must not walk the
// tree or the snapshot's items, so the three figures should be close; "item_walks" counts the
// status reads that had to look at every item after the first idle tick (none is expected),
// "journal_recounts" the status reads that counted the operation journal's lines
// from its start (none is expected). The first idle tick after the scan is timed on its own
// ("first_idle_ms"): it pays for the scan's freed memory (the allocator merges the freed blocks on
// the next larger allocation), which grows with the tree and is no cost of an idle tick.
// With KESTROVA_CRAWL_TREE naming the crawl benchmark's kept trees, the 1 000 000-file tree there
// is served instead of a new one (run IndexCrawlBench with it once to make it).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent/runtime/AgentProviderSnapshotService.h"
#include "agent/runtime/AgentRuntime.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "platform/files/FileStamp.h"
#include "support/BenchScratchFolder.h"

namespace kestrova {
namespace {

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-tick-bench");
  return folder;
}

// The served tree of `fileCount` files. With KESTROVA_CRAWL_TREE set and a finished tree of that
// size kept there by the crawl benchmark ("complete-<files>" beside "tree-<files>"), that tree is
// served as it is (a million files take far longer to make than to serve, and twice the disk);
// otherwise one is built in the scratch folder: 100 folders of equal share.
std::filesystem::path servedTree(int fileCount) {
  static std::map<int, std::filesystem::path> trees;
  if (const auto found = trees.find(fileCount); found != trees.end()) return found->second;
  const std::string suffix = std::to_string(fileCount);
  if (const char* kept = std::getenv("KESTROVA_CRAWL_TREE"); kept != nullptr && *kept != '\0') {
    const std::filesystem::path folder(kept);
    std::error_code ignored;
    if (std::filesystem::exists(folder / ("complete-" + suffix), ignored))
      return trees.emplace(fileCount, folder / ("tree-" + suffix)).first->second;
  }
  const std::filesystem::path root = scratch().path() / ("served-" + suffix);
  const int folders = 100;
  for (int folder = 0; folder < folders; ++folder) {
    const auto directory = root / ("folder-" + std::to_string(folder));
    std::filesystem::create_directories(directory);
    for (int file = 0; file < fileCount / folders; ++file) {
      const auto path = directory / ("file-" + std::to_string(file) + ".txt");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, "x", 1);
        ::close(fd);
      }
    }
  }
  return trees.emplace(fileCount, root).first->second;
}

// Waits until the snapshot folder's contents folder is more than three seconds old.
void settleAfterScan(const std::filesystem::path& stateFolder) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(stateFolder, ignored)) {
    if (entry.path().filename() != ProviderSnapshot::contentsDirectoryName) continue;
    const auto stamp = FileStamp::of(entry.path());
    if (!stamp) continue;
    const auto settled = std::chrono::system_clock::time_point(std::chrono::seconds(stamp->modifiedSeconds + 3));
    if (const auto now = std::chrono::system_clock::now(); now < settled) std::this_thread::sleep_for(settled - now);
  }
}

// An agent serving one tree, after its first tick (which always scans). Made once per size and
// kept while the benchmark library repeats the same size: at a million files that first scan
// takes minutes and must not be repeated for every round of measurement.
struct IdleAgent {
  AgentLogLimiter logger{60, [](const std::string&) {}};
  std::shared_ptr<AgentProviderSnapshotService> snapshots;
  std::unique_ptr<AgentRuntime> runtime;
  std::uint64_t walksAfterFirstScan = 0;
  std::uint64_t journalCountsAfterFirstScan = 0;
  double firstIdleTickSeconds = 0;
};

IdleAgent& idleAgent(int fileCount) {
  static std::unique_ptr<IdleAgent> agent;
  static int servedFileCount = 0;
  if (agent && servedFileCount == fileCount) return *agent;
  agent.reset();

  const std::filesystem::path root = servedTree(fileCount);
  // The agent's own files, one set at a time, removed before the next size to bound the disk used.
  const std::filesystem::path top = scratch().path() / "agent";
  std::filesystem::remove_all(top);
  std::filesystem::create_directories(top);
  const std::vector<std::string> arguments = {"--once", "--state-dir", (top / "state").string(), "--root", root.string(),
                                              "--roots-file", (top / "roots.json").string()};
  agent = std::make_unique<IdleAgent>();
  const auto configuration = AgentConfiguration::parse(arguments, {top / "support", DeviceID("mac-bench")});
  AgentRuntimeEnvironment environment;
  agent->snapshots = std::make_shared<AgentProviderSnapshotService>(configuration, agent->logger, SystemClock::shared());
  environment.services.snapshots = agent->snapshots;
  agent->runtime = std::make_unique<AgentRuntime>(configuration, agent->logger, std::move(environment));
  agent->runtime->tick(false, std::nullopt, false);
  // The cached-copy census is only trusted for a contents folder unchanged for two seconds (folder
  // times move in coarse steps), and a small tree's scan ends well within that: without this wait
  // the first ticks timed would recount the items until the folder's time is old enough, which
  // ticks seconds apart in the agent never see.
  settleAfterScan(top / "state");
  const auto firstIdleStarted = std::chrono::steady_clock::now();
  agent->runtime->tick(false, std::nullopt, false);
  agent->firstIdleTickSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstIdleStarted).count();
  agent->walksAfterFirstScan = agent->snapshots->copyCensusCount();
  agent->journalCountsAfterFirstScan = agent->snapshots->wholeJournalCounts();
  servedFileCount = fileCount;
  return *agent;
}

void BM_IdleTick(benchmark::State& state) {
  const int fileCount = static_cast<int>(state.range(0));
  IdleAgent& agent = idleAgent(fileCount);
  for (auto _ : state) agent.runtime->tick(false, std::nullopt, false);
  state.counters["files"] = fileCount;
  state.counters["first_idle_ms"] = agent.firstIdleTickSeconds * 1000;
  state.counters["item_walks"] = static_cast<double>(agent.snapshots->copyCensusCount() - agent.walksAfterFirstScan);
  state.counters["journal_recounts"] =
      static_cast<double>(agent.snapshots->wholeJournalCounts() - agent.journalCountsAfterFirstScan);
}

BENCHMARK(BM_IdleTick)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
