// Wall time of an agent tick that has nothing to do (no file events, scan interval not passed),
// against served trees of 10 000, 100 000 and 1 000 000 files, with the real snapshot road (its
// status read and the journal's compaction check run on every tick). The tick must not walk the
// tree or the snapshot's items, so the three figures should be close; "item_walks" counts the
// status reads that had to look at every item (one, right after the first scan, is expected).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "agent/runtime/AgentProviderSnapshotService.h"
#include "agent/runtime/AgentRuntime.h"

namespace kestrova {
namespace {

// The trees built by this process, removed when it ends.
struct BuiltTrees {
  std::map<int, std::filesystem::path> roots;
  ~BuiltTrees() {
    std::error_code ignored;
    for (const auto& [count, root] : roots) std::filesystem::remove_all(root.parent_path(), ignored);
  }
};

// One served tree per size, built once per process: 100 folders of equal share.
const std::filesystem::path& servedTree(int fileCount) {
  static BuiltTrees trees;
  auto found = trees.roots.find(fileCount);
  if (found != trees.roots.end()) return found->second;
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-tick-bench-XXXXXX").string();
  const std::filesystem::path top = ::mkdtemp(pattern.data());
  const std::filesystem::path root = top / "served";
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
  return trees.roots.emplace(fileCount, root).first->second;
}

void BM_IdleTick(benchmark::State& state) {
  const int fileCount = static_cast<int>(state.range(0));
  const std::filesystem::path& root = servedTree(fileCount);
  const std::filesystem::path top = root.parent_path();
  std::filesystem::remove_all(top / "state");
  const std::vector<std::string> arguments = {"--once", "--state-dir", (top / "state").string(), "--root", root.string(),
                                              "--roots-file", (top / "roots.json").string()};
  AgentLogLimiter logger(60, [](const std::string&) {});
  const auto configuration = AgentConfiguration::parse(arguments, {top / "support", DeviceID("mac-bench")});
  AgentRuntimeEnvironment environment;
  const auto snapshots = std::make_shared<AgentProviderSnapshotService>(configuration, logger, SystemClock::shared());
  environment.services.snapshots = snapshots;
  AgentRuntime runtime(configuration, logger, std::move(environment));
  runtime.tick(false, std::nullopt, false);  // the first tick of a process always scans
  const auto walksBefore = snapshots->copyCensusCount();

  for (auto _ : state) runtime.tick(false, std::nullopt, false);
  state.counters["files"] = fileCount;
  state.counters["item_walks"] = static_cast<double>(snapshots->copyCensusCount() - walksBefore);
}

BENCHMARK(BM_IdleTick)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
