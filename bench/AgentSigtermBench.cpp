// How long the agent's own executable takes from SIGTERM to its exit while the first scan of a large
// tree runs (60 000 empty files in 300 folders, and 210 000 in 1 050; 200 files a folder, a fresh
// state folder each run), beside its anchor measured in the same run on the same tree:
//   IdleStop   SIGTERM once the first scan has ended and its status is written: the floor every stop
//              pays (listeners, index, pools); idle_exit_ms, and first_scan_s, the time from start
//              to the first status
//   ScanStop   SIGTERM at five points of the first scan (30, 50, 70, 85 and 100 % of the anchor's
//              first_scan_s after start, one new agent each): exit_ms_max and exit_ms_median over
//              the five, and max_to_idle = exit_ms_max / idle_exit_ms of the same round; goal_ms is
//              the target
// The anchor and ours alternate, anchor first, three rounds for each tree. A run whose exit status
// is not 0 fails the row. The trees and the state folders live in a temporary folder removed at exit.

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"
#include "support/SpawnedAgent.h"

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr int kFilesPerFolder = 200;
constexpr int kFoldersPerGroup = 20;
constexpr double kGoalMilliseconds = 2000;
constexpr std::array<double, 5> kSignalPoints = {0.30, 0.50, 0.70, 0.85, 1.00};

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-agent-sigterm-bench");
  return folder;
}

const std::filesystem::path& tokenFile() {
  static const std::filesystem::path written = [] {
    const auto path = scratch().path() / "token";
    std::ofstream(path) << "bench-token\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }();
  return written;
}

// `Folders` folders of 200 empty files, in groups of 20, made at first use.
template <int Folders>
const std::filesystem::path& tree() {
  static const std::filesystem::path built = [] {
    const auto root = scratch().path() / ("served-" + std::to_string(Folders));
    for (int folder = 0; folder < Folders; ++folder) {
      const auto group = "group-" + std::to_string(folder / kFoldersPerGroup);
      const auto path = root / group / ("folder-" + std::to_string(folder));
      std::filesystem::create_directories(path);
      for (int file = 0; file < kFilesPerFolder; ++file) std::ofstream(path / ("file-" + std::to_string(file)));
    }
    return root;
  }();
  return built;
}

// One agent on the tree with a fresh state folder, removed again when the run ends.
class AgentRun {
 public:
  explicit AgentRun(const std::filesystem::path& tree) {
    static int made = 0;
    state_ = scratch().path() / ("state-" + std::to_string(made++));
    const auto port = testing::freeLoopbackPort();
    started_ = Clock::now();
    process_ = std::make_unique<testing::AgentProcess>(
        std::vector<std::string>{KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", state_.string(), "--root",
                                 tree.string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port",
                                 std::to_string(port), "--lan-api-token-file", tokenFile().string(),
                                 "--heartbeat-interval", "3600"},
        state_.string() + ".log");
    if (!process_->started()) throw std::runtime_error("the agent did not start");
  }
  ~AgentRun() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
    std::filesystem::remove(state_.string() + ".log", ignored);
  }

  // Waits until the first scan's status is written; the time from start.
  Milliseconds waitForFirstStatus() {
    while (!std::filesystem::exists(state_ / "status.json")) {
      if (!process_->running()) throw std::runtime_error("the agent ended during its first scan");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Clock::now() - started_;
  }

  void sleepUntil(Milliseconds afterStart) { std::this_thread::sleep_until(started_ + afterStart); }

  // SIGTERM, then the time until the process has ended.
  Milliseconds stop() {
    const auto signalled = Clock::now();
    const int status = process_->stop(SIGTERM);
    const Milliseconds took = Clock::now() - signalled;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the agent's exit status was " + std::to_string(status));
    }
    return took;
  }

 private:
  std::filesystem::path state_;
  Clock::time_point started_;
  std::unique_ptr<testing::AgentProcess> process_;
};

// What the anchor of the round measured, for each tree; ScanStop runs after it and signals at
// points of its scan.
template <int Folders>
struct Anchor {
  static inline double idleExitMilliseconds = 0;
  static inline Milliseconds firstScan{0};
};

template <int Folders>
void IdleStop(benchmark::State& state) {
  using Measured = Anchor<Folders>;
  const auto& served = tree<Folders>();
  for (auto _ : state) {
    try {
      AgentRun run(served);
      Measured::firstScan = run.waitForFirstStatus();
      const auto exit = run.stop();
      Measured::idleExitMilliseconds = exit.count();
      state.SetIterationTime(exit.count() / 1000);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  state.counters["files"] = Folders * kFilesPerFolder;
  state.counters["first_scan_s"] = Measured::firstScan.count() / 1000;
  state.counters["idle_exit_ms"] = Measured::idleExitMilliseconds;
}

template <int Folders>
void ScanStop(benchmark::State& state) {
  using Measured = Anchor<Folders>;
  const auto& served = tree<Folders>();
  std::vector<double> exits;
  for (auto _ : state) {
    try {
      if (Measured::firstScan.count() == 0) throw std::runtime_error("no anchor ran before");
      exits.clear();
      for (const double point : kSignalPoints) {
        AgentRun run(served);
        run.sleepUntil(Measured::firstScan * point);
        exits.push_back(run.stop().count());
      }
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
    state.SetIterationTime(*std::max_element(exits.begin(), exits.end()) / 1000);
  }
  std::vector<double> sorted = exits;
  std::sort(sorted.begin(), sorted.end());
  state.counters["files"] = Folders * kFilesPerFolder;
  state.counters["exit_ms_max"] = sorted.back();
  state.counters["exit_ms_median"] = sorted[sorted.size() / 2];
  state.counters["goal_ms"] = kGoalMilliseconds;
  state.counters["max_to_idle"] = sorted.back() / Measured::idleExitMilliseconds;
}

const auto configure = [](benchmark::internal::Benchmark* bench) {
  bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
};
const bool registered60k = registerAlternatingRounds(
    {{"IdleStop/files:60000", IdleStop<300>}, {"ScanStop/files:60000", ScanStop<300>}}, configure);
const bool registered210k = registerAlternatingRounds(
    {{"IdleStop/files:210000", IdleStop<1050>}, {"ScanStop/files:210000", ScanStop<1050>}}, configure);

}  // namespace

BENCHMARK_MAIN();
