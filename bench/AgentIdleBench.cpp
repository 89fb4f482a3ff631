// What the agent's own executable costs once idle, serving trees of 10 000, 200 000 and 1 000 000
// empty files (200 files a folder, folders in groups of 20): its CPU per minute and its resident
// memory. One agent a tree (`--run`, LAN API on, the default 15 s heartbeat, a fresh state folder)
// is started at the tree's first row and runs until the program ends; each row waits until its
// index reads "ready" with every item and its first snapshot is written, then lets one heartbeat
// pass before the first window.
//   cpu_ms_per_min  on-CPU time of every thread of the agent (schedstat, nanoseconds) over a
//                   30 s window (two heartbeats), times two
//   to_smallest     cpu_ms_per_min over that of the 10 000-file agent in the same round; the goal
//                   is at most 1.5 at 1 000 000
//   rss_mib         resident memory at the window's end (anon_mib: its anonymous part); peak_mib
//                   the high-water mark since start (the first scan)
// The sizes alternate, smallest first, three rounds. With KESTROVA_IDLE_TREES naming a folder, the
// trees are made there once and kept ("complete-<files>" beside "tree-<files>"); with
// KESTROVA_IDLE_AGENT naming another build of the agent's executable, that one is measured.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/AgentStatus.h"
#include "platform/files/WholeFile.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"
#include "support/SpawnedAgent.h"

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

constexpr int kIdleFilesPerFolder = 200;
constexpr int kIdleFoldersPerGroup = 20;
constexpr auto kIdleWindow = std::chrono::seconds(30);
constexpr auto kIdleSettle = std::chrono::seconds(15);
constexpr auto kIdleStartLimit = std::chrono::minutes(40);

BenchScratchFolder& idleScratch() {
  static BenchScratchFolder folder("kestrova-agent-idle-bench");
  return folder;
}

std::filesystem::path treeFolder() {
  if (const char* kept = std::getenv("KESTROVA_IDLE_TREES"); kept != nullptr && *kept != '\0') return kept;
  return idleScratch().path();
}

// `folders` folders of 200 empty files, made once (and kept where KESTROVA_IDLE_TREES says).
std::filesystem::path idleTree(int folders) {
  const std::string files = std::to_string(folders * kIdleFilesPerFolder);
  const auto root = treeFolder() / ("tree-" + files);
  const auto complete = treeFolder() / ("complete-" + files);
  if (std::filesystem::exists(complete)) return root;
  for (int folder = 0; folder < folders; ++folder) {
    const auto group = "group-" + std::to_string(folder / kIdleFoldersPerGroup);
    const auto path = root / group / ("folder-" + std::to_string(folder));
    std::filesystem::create_directories(path);
    for (int file = 0; file < kIdleFilesPerFolder; ++file) std::ofstream(path / ("file-" + std::to_string(file)));
  }
  std::ofstream{complete};
  return root;
}

// On-CPU nanoseconds of every thread the process has now (the first field of each schedstat).
double cpuSecondsOf(pid_t pid) {
  double nanoseconds = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double onCpu = 0;
    if (schedstat >> onCpu) nanoseconds += onCpu;
  }
  return nanoseconds / 1e9;
}

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM", "RssAnon").
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

class IdleAgent {
 public:
  IdleAgent(const std::filesystem::path& tree, std::int64_t expectedItems) {
    static int made = 0;
    state_ = idleScratch().path() / ("state-" + std::to_string(made++));
    const auto token = idleScratch().path() / "token";
    if (!std::filesystem::exists(token)) {
      std::ofstream(token) << "bench-token\n";
      std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const char* other = std::getenv("KESTROVA_IDLE_AGENT");
    const std::string executable = other != nullptr && *other != '\0' ? other : KESTROVA_AGENT_EXECUTABLE;
    process_ = std::make_unique<testing::AgentProcess>(
        std::vector<std::string>{executable, "--run", "--state-dir", state_.string(), "--root", tree.string(),
                                 "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port",
                                 std::to_string(testing::freeLoopbackPort()), "--lan-api-token-file", token.string()},
        state_.string() + ".log");
    if (!process_->started()) throw std::runtime_error("the agent did not start");
    waitUntilIdle(expectedItems);
    std::this_thread::sleep_for(kIdleSettle);
  }

  pid_t pid() const { return process_->pid(); }

 private:
  void waitUntilIdle(std::int64_t expectedItems) {
    const auto deadline = SteadyClock::now() + kIdleStartLimit;
    std::string last = "no status yet";
    while (SteadyClock::now() < deadline) {
      if (!process_->running()) {
        throw std::runtime_error("the agent ended before it was idle; see " + state_.string() + ".log");
      }
      try {
        if (const auto text = WholeFile::readIfExists(state_ / "status.json")) {
          const AgentStatus status = AgentStatus::decode(*text);
          const auto& index = status.index;
          if (index && index->state == std::optional<std::string>("ready") && index->itemCount == expectedItems &&
              status.providerSnapshot) {
            return;
          }
          if (index) {
            last = index->state.value_or("-") + ", " + std::to_string(index->itemCount.value_or(-1)) + " items";
          }
        }
      } catch (const std::exception&) {
        // Read while being replaced: the next look sees the whole file.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    throw std::runtime_error("the agent was not idle in time (index " + last + ", " + std::to_string(expectedItems) +
                             " items expected)");
  }

  std::filesystem::path state_;
  std::unique_ptr<testing::AgentProcess> process_;
};

template <int Folders>
IdleAgent& idleAgent() {
  constexpr int groups = (Folders + kIdleFoldersPerGroup - 1) / kIdleFoldersPerGroup;
  static IdleAgent agent(idleTree(Folders), std::int64_t{Folders} * kIdleFilesPerFolder + Folders + groups + 1);
  return agent;
}

double smallestCpuPerMinute = 0;  // the 10 000-file agent's figure of the current round

template <int Folders>
void IdleMinute(benchmark::State& state) {
  double cpuPerMinute = 0;
  pid_t pid = 0;
  for (auto _ : state) {
    try {
      pid = idleAgent<Folders>().pid();
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
    const double before = cpuSecondsOf(pid);
    std::this_thread::sleep_for(kIdleWindow);
    const double used = cpuSecondsOf(pid) - before;
    cpuPerMinute = used * (std::chrono::seconds(60) / kIdleWindow);
    state.SetIterationTime(cpuPerMinute);
  }
  if (Folders * kIdleFilesPerFolder == 10'000) smallestCpuPerMinute = cpuPerMinute;
  state.counters["files"] = Folders * kIdleFilesPerFolder;
  state.counters["cpu_ms_per_min"] = cpuPerMinute * 1000;
  if (smallestCpuPerMinute > 0) state.counters["to_smallest"] = cpuPerMinute / smallestCpuPerMinute;
  state.counters["rss_mib"] = statusMiB(pid, "VmRSS");
  state.counters["anon_mib"] = statusMiB(pid, "RssAnon");
  state.counters["peak_mib"] = statusMiB(pid, "VmHWM");
}

const bool registeredIdle = registerAlternatingRounds(
    {{"IdleMinute/files:10000", IdleMinute<50>},
     {"IdleMinute/files:200000", IdleMinute<1000>},
     {"IdleMinute/files:1000000", IdleMinute<5000>}},
    [](benchmark::internal::Benchmark* bench) {
      bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    });

}  // namespace

BENCHMARK_MAIN();
