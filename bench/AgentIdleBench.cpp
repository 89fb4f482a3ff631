// What the agent's own executable costs once idle, serving trees of 10 000, 200 000 and 1 000 000
// empty files (200 files a folder, folders in groups of 20: a root, its groups, their folders, the
// files), what a later full scan leaves behind, and how long a stop takes at 1 000 000 files.
// Every agent runs `--run` with the LAN API on, the default 15 s heartbeat and a fresh state folder.
//   IdleRound/round:<n>   the three agents (started at the first round, kept running) side by
//                         side over the same 120 s window (eight heartbeats), once each index reads
//                         "ready" with every item, its first snapshot is written and one heartbeat
//                         has passed: cpu_ms_per_min_<size> (on-CPU time of every thread, schedstat,
//                         over the window, per minute), ratio_200k and ratio_1m (over the 10 000-file
//                         agent's; the goal is at most 1.5 at 1 000 000), rss_mib_<size> (resident
//                         at the window's end) and peak_mib_<size> (the high-water mark since start:
//                         the first scan). Three rounds.
//   Rescans/files:200000  one more agent with `--scan-interval 45`: resident once idle after its
//                         first full scan and after its fifth (fifth_to_first; the goal is at most
//                         1.1), and the peak of the first scan beside the highest of the four later
//                         ones (later_peak_to_first; the goal is at most 1.0).
//   Stop/idle:1000000     SIGTERM to the idle 1 000 000-file agent of the rounds: exit_ms from the
//                         signal to its exit (status 0 required).
//   Stop/scan:1000000     SIGTERM to a new agent 20 s into its first scan of the same tree.
// Pin the program with taskset (the agents inherit the cores). With KESTROVA_IDLE_TREES naming a
// folder, the trees are made there once and kept ("complete-<files>" beside "tree-<files>"); with
// KESTROVA_IDLE_AGENT naming another build of the agent's executable, that one is measured.

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/AgentStatus.h"
#include "platform/files/WholeFile.h"
#include "support/BenchMachine.h"
#include "support/BenchScratchFolder.h"
#include "support/SpawnedAgent.h"

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

constexpr int kIdleFilesPerFolder = 200;
constexpr int kIdleFoldersPerGroup = 20;
constexpr auto kIdleWindow = std::chrono::seconds(120);
constexpr auto kIdleSettle = std::chrono::seconds(15);
constexpr auto kIdleStartLimit = std::chrono::minutes(40);
constexpr int kRescanInterval = 45;
constexpr int kRescans = 5;
constexpr auto kScanStopPoint = std::chrono::seconds(20);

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

// Every item of such a tree: the files, their folders, the groups and the root.
std::int64_t itemsOf(int folders) {
  const int groups = (folders + kIdleFoldersPerGroup - 1) / kIdleFoldersPerGroup;
  return std::int64_t{folders} * kIdleFilesPerFolder + folders + groups + 1;
}

// On-CPU seconds of every thread the process has now (the first field of each schedstat).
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

// Starts the high-water mark of resident memory afresh.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class IdleAgent {
 public:
  IdleAgent(const std::filesystem::path& tree, std::vector<std::string> extraArguments = {}) {
    static int made = 0;
    state_ = idleScratch().path() / ("state-" + std::to_string(made++));
    const auto token = idleScratch().path() / "token";
    if (!std::filesystem::exists(token)) {
      std::ofstream(token) << "bench-token\n";
      std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const char* other = std::getenv("KESTROVA_IDLE_AGENT");
    const std::string executable = other != nullptr && *other != '\0' ? other : KESTROVA_AGENT_EXECUTABLE;
    std::vector<std::string> arguments{executable, "--run", "--state-dir", state_.string(), "--root", tree.string(),
                                       "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port",
                                       std::to_string(testing::freeLoopbackPort()), "--lan-api-token-file",
                                       token.string()};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    startedAt_ = SteadyClock::now();
    process_ = std::make_unique<testing::AgentProcess>(arguments, state_.string() + ".log");
    if (!process_->started()) throw std::runtime_error("the agent did not start");
  }

  pid_t pid() const { return process_->pid(); }
  SteadyClock::time_point startedAt() const { return startedAt_; }

  // The status document once `accepted` takes it; throws when the agent ends or the limit passes.
  AgentStatus waitForStatus(const std::function<bool(const AgentStatus&)>& accepted, const std::string& what) {
    const auto deadline = SteadyClock::now() + kIdleStartLimit;
    while (SteadyClock::now() < deadline) {
      if (!process_->running()) {
        throw std::runtime_error("the agent ended before " + what + "; see " + state_.string() + ".log");
      }
      try {
        if (const auto text = WholeFile::readIfExists(state_ / "status.json")) {
          AgentStatus status = AgentStatus::decode(*text);
          if (accepted(status)) return status;
        }
      } catch (const std::exception&) {
        // Read while being replaced: the next look sees the whole file.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    throw std::runtime_error("the agent did not reach " + what + " in time");
  }

  // Index ready with every item, a snapshot written, then one heartbeat.
  void waitUntilIdle(std::int64_t expectedItems) {
    waitForStatus(
        [expectedItems](const AgentStatus& status) {
          const auto& index = status.index;
          return index && index->state == std::optional<std::string>("ready") && index->itemCount == expectedItems &&
                 status.providerSnapshot.has_value();
        },
        "idle with " + std::to_string(expectedItems) + " items");
    std::this_thread::sleep_for(kIdleSettle);
  }

  // SIGTERM, then the time until the process has ended; throws on a nonzero exit status.
  double stopMilliseconds() {
    const auto signalled = SteadyClock::now();
    const int status = process_->stop(SIGTERM);
    const double elapsed = std::chrono::duration<double, std::milli>(SteadyClock::now() - signalled).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the agent's exit status was " + std::to_string(status));
    }
    return elapsed;
  }

 private:
  std::filesystem::path state_;
  SteadyClock::time_point startedAt_;
  std::unique_ptr<testing::AgentProcess> process_;
};

constexpr int kSizes[] = {50, 1000, 5000};  // folders: 10 000, 200 000, 1 000 000 files
const char* const kSizeNames[] = {"10k", "200k", "1m"};

std::vector<std::unique_ptr<IdleAgent>>& idleAgents() {
  static std::vector<std::unique_ptr<IdleAgent>> agents = [] {
    std::vector<std::unique_ptr<IdleAgent>> started;
    for (const int folders : kSizes) started.push_back(std::make_unique<IdleAgent>(idleTree(folders)));
    for (std::size_t size = 0; size < started.size(); ++size) started[size]->waitUntilIdle(itemsOf(kSizes[size]));
    return started;
  }();
  return agents;
}

void IdleRound(benchmark::State& state) {
  for (auto _ : state) {
    try {
      auto& agents = idleAgents();
      std::vector<double> before;
      for (const auto& agent : agents) before.push_back(cpuSecondsOf(agent->pid()));
      std::this_thread::sleep_for(kIdleWindow);
      std::vector<double> perMinute;
      for (std::size_t size = 0; size < agents.size(); ++size) {
        perMinute.push_back((cpuSecondsOf(agents[size]->pid()) - before[size]) * 60.0 /
                            std::chrono::duration<double>(kIdleWindow).count());
      }
      state.SetIterationTime(perMinute.back());
      for (std::size_t size = 0; size < agents.size(); ++size) {
        const std::string name = kSizeNames[size];
        state.counters["cpu_ms_per_min_" + name] = perMinute[size] * 1000;
        state.counters["rss_mib_" + name] = statusMiB(agents[size]->pid(), "VmRSS");
        state.counters["peak_mib_" + name] = statusMiB(agents[size]->pid(), "VmHWM");
      }
      state.counters["ratio_200k"] = perMinute[1] / perMinute[0];
      state.counters["ratio_1m"] = perMinute[2] / perMinute[0];
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

void Rescans(benchmark::State& state) {
  for (auto _ : state) {
    try {
      IdleAgent agent(idleTree(kSizes[1]), {"--scan-interval", std::to_string(kRescanInterval)});
      agent.waitUntilIdle(itemsOf(kSizes[1]));
      const double firstPeak = statusMiB(agent.pid(), "VmHWM");
      const double afterFirst = statusMiB(agent.pid(), "VmRSS");
      double laterPeak = 0;
      double afterLast = afterFirst;
      for (int scan = 2; scan <= kRescans; ++scan) {
        resetPeak(agent.pid());
        const auto previous = agent.waitForStatus([](const AgentStatus&) { return true; }, "a status");
        const auto lastStart = previous.lastProviderScan ? std::optional(previous.lastProviderScan->startedAt)
                                                         : std::optional<Date>();
        agent.waitForStatus(
            [&lastStart](const AgentStatus& status) {
              return status.lastProviderScan && status.lastProviderScan->kind == "full" &&
                     std::optional(status.lastProviderScan->startedAt) != lastStart;
            },
            "full scan " + std::to_string(scan));
        std::this_thread::sleep_for(kIdleSettle);
        laterPeak = std::max(laterPeak, statusMiB(agent.pid(), "VmHWM"));
        afterLast = statusMiB(agent.pid(), "VmRSS");
      }
      state.SetIterationTime(afterLast);
      state.counters["rss_mib_first"] = afterFirst;
      state.counters["rss_mib_fifth"] = afterLast;
      state.counters["fifth_to_first"] = afterLast / afterFirst;
      state.counters["peak_mib_first"] = firstPeak;
      state.counters["peak_mib_later"] = laterPeak;
      state.counters["later_peak_to_first"] = laterPeak / firstPeak;
      agent.stopMilliseconds();
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

void StopIdle(benchmark::State& state) {
  for (auto _ : state) {
    try {
      const double exit = idleAgents()[2]->stopMilliseconds();
      state.SetIterationTime(exit / 1000);
      state.counters["exit_ms"] = exit;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

void StopDuringScan(benchmark::State& state) {
  for (auto _ : state) {
    try {
      IdleAgent agent(idleTree(kSizes[2]));
      std::this_thread::sleep_until(agent.startedAt() + kScanStopPoint);
      const double exit = agent.stopMilliseconds();
      state.SetIterationTime(exit / 1000);
      state.counters["exit_ms"] = exit;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

void configure(benchmark::internal::Benchmark* bench) {
  bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  for (int round = 1; round <= 3; ++round) {
    configure(benchmark::RegisterBenchmark(("IdleRound/round:" + std::to_string(round)).c_str(), IdleRound));
  }
  configure(benchmark::RegisterBenchmark("Rescans/files:200000", Rescans));
  configure(benchmark::RegisterBenchmark("Stop/idle:1000000", StopIdle));
  configure(benchmark::RegisterBenchmark("Stop/scan:1000000", StopDuringScan));
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
