// How long the agent's stop waits for the index while its first crawl runs, over a generated tree
// of 202 000 files (100 top folders of 100 folders each, 20 files in every folder), beside its
// anchor measured in the same run on the same tree:
//   CrawlStep        one step of the first crawl at the standard size
//                    (IndexCrawler::standardRowsPerInitialStep rows): what a stop used to wait for,
//                    as the crawl heard of it only between steps; step_ms
//   StopMidCrawl     AgentIndexRuntime::stop() called a quarter of a second into the first crawl,
//                    from the call until it returns with nothing of the runtime running; stop_ms,
//                    and stop_to_step = stop_ms / step_ms of the same pair
// Three pairs, each on a new database. The tree lives in a temporary folder removed at exit.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/index/AgentIndexRuntime.h"
#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "support/BenchScratchFolder.h"

namespace {

using namespace kestrova;
using Seconds = std::chrono::duration<double>;

constexpr int kTopFolders = 100;
constexpr int kFoldersEach = 100;
constexpr int kFilesPerFolder = 20;
constexpr int kFiles = kTopFolders * (1 + kFoldersEach) * kFilesPerFolder;  // 202 000 files

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-index-stop-bench");
  return folder;
}

void fillFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  for (int file = 0; file < kFilesPerFolder; ++file) {
    char name[32];
    std::snprintf(name, sizeof name, "DSC_%04d.jpg", file);
    std::ofstream(folder / name) << name;
  }
}

const std::filesystem::path& tree() {
  static const std::filesystem::path built = [] {
    const auto root = scratch().path() / "tree";
    std::filesystem::create_directories(root);
    for (int top = 0; top < kTopFolders; ++top) {
      const auto topFolder = root / ("trip-" + std::to_string(top));
      fillFolder(topFolder);
      for (int day = 0; day < kFoldersEach; ++day) fillFolder(topFolder / ("day-" + std::to_string(day)));
    }
    return root;
  }();
  return built;
}

std::filesystem::path freshState() {
  static int made = 0;
  const auto folder = scratch().path() / ("state-" + std::to_string(made++));
  std::filesystem::create_directories(folder);
  return folder;
}

double stepMilliseconds() {
  const auto state = freshState();
  SQLiteItemIndex index(
      SQLiteItemIndex::Configuration::standard(SQLiteItemIndex::databaseURL(state), {tree()}, IndexExclusions::standard()));
  IndexReconciler reconciler(index, SystemClock::shared());
  IndexCrawler crawler(index, reconciler, SystemClock::shared());
  // The first steps list the root and the top folders; a step sized in rows comes after them.
  crawler.runCrawlStep(AgentIndexRuntime::foldersPerStep);
  crawler.runCrawlStep(AgentIndexRuntime::foldersPerStep);
  const auto started = std::chrono::steady_clock::now();
  crawler.runCrawlStep(AgentIndexRuntime::foldersPerStep);
  return Seconds(std::chrono::steady_clock::now() - started).count() * 1000;
}

double stopMilliseconds() {
  const auto state = freshState();
  auto runtime = AgentIndexRuntime::make(
      AgentIndexRuntime::Settings{.stateDirectory = state, .roots = {tree()}, .exclusions = IndexExclusions::standard()},
      [](const std::string&, std::string_view) {});
  runtime->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  if (runtime->index()->status().state == V3IndexState::ready) throw std::runtime_error("the crawl ended too soon");
  const auto started = std::chrono::steady_clock::now();
  runtime->stop();
  return Seconds(std::chrono::steady_clock::now() - started).count() * 1000;
}

void StopDuringFirstCrawl(benchmark::State& state) {
  tree();
  double step = 0;
  double stop = 0;
  for (auto _ : state) {
    step = stepMilliseconds();
    stop = stopMilliseconds();
    state.SetIterationTime(stop / 1000);
  }
  state.counters["files"] = kFiles;
  state.counters["step_ms"] = step;
  state.counters["stop_ms"] = stop;
  state.counters["stop_to_step"] = stop / step;
}

}  // namespace

BENCHMARK(StopDuringFirstCrawl)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
