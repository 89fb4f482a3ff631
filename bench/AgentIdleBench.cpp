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
//   Stop/scan:1000000/at:<s>  SIGTERM to a new agent <s> seconds (20, 60, 90, 120) into its
//                         first scan of the same tree.
//   Stop/scan:1000000/writing:<file>  SIGTERM to a new agent as soon as the temporary file of its
//                         first snapshot document, or of its identity file, appears.
//   Stop/scan:1000000/placed:<file>/after:<ms>/run:<n>  SIGTERM to a new agent 300 or 1 000 ms after
//                         the first snapshot document, or the identity file, of its first scan is in
//                         place under its own name: exit_ms (the goal is at most 1 000, status 0
//                         required). Three runs each.
//   Stop/copy:1000000/pair:<n>  SIGTERM to a new agent while its cache copies the document of its
//                         first scan (a thread that had not run by the time the identity file was in
//                         place has spent 150 ms on the CPU since, and the status has no snapshot
//                         yet): copy_exit_ms; beside it idle_exit_ms, SIGTERM to a second new agent
//                         on the same tree once idle (as Stop/idle), and copy_over_idle. Status 0
//                         required of both. Three pairs.
// The change rows serve a tree of their own, "changed-200000", beside a fresh 10 000-file agent:
//   Changes/round:<n>     a 200 000-file agent once 100 000 of its files had a byte appended and
//                         its journal holds their changes, side by side with the 10 000-file agent
//                         over the same 120 s window: cpu_ms_per_min_<size>, ratio (the goal is at
//                         most 1.5), rss_anon_mib and live_mib (blocks in use by the C library's
//                         count, read through gdb) and resident_over_live (the goal is at most 1.2).
//   ChangesRestarted/round:<n>  the same after the changed agent is stopped and started again on
//                         its state folder.
//   PartialScan/files:200000/pair:<n>  a byte appended to 300 more files: scan_ms and peak_mib of the scan
//                         that takes them, beside full_scan_ms and full_peak_mib of the same
//                         agent's first (full) scan.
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
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
constexpr int kChangedFolders = 500;  // 100 000 files of the 200 000-file tree
constexpr int kPartialScanFiles = 300;
constexpr auto kChangesSettle = std::chrono::seconds(60);

BenchScratchFolder& idleScratch() {
  static BenchScratchFolder folder("kestrova-agent-idle-bench");
  return folder;
}

std::filesystem::path treeFolder() {
  if (const char* kept = std::getenv("KESTROVA_IDLE_TREES"); kept != nullptr && *kept != '\0') return kept;
  return idleScratch().path();
}

// `folders` folders of 200 empty files, made once (and kept where KESTROVA_IDLE_TREES says).
std::filesystem::path idleTree(int folders, const std::string& name = "tree") {
  const std::string files = std::to_string(folders * kIdleFilesPerFolder);
  const auto root = treeFolder() / (name + "-" + files);
  const auto complete = treeFolder() / ("complete-" + name + "-" + files);
  // Trees made before the name was part of the mark.
  if (name == "tree" && std::filesystem::exists(treeFolder() / ("complete-" + files))) return root;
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

// On-CPU seconds of each thread the process has now (the first field of its schedstat), by thread ID.
std::map<std::string, double> cpuSecondsByThread(pid_t pid) {
  std::map<std::string, double> seconds;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double onCpu = 0;
    if (schedstat >> onCpu) seconds[task.path().filename().string()] = onCpu / 1e9;
  }
  return seconds;
}

// On-CPU seconds of every thread the process has now.
double cpuSecondsOf(pid_t pid) {
  double seconds = 0;
  for (const auto& [thread, onCpu] : cpuSecondsByThread(pid)) seconds += onCpu;
  return seconds;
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

// Appends one byte to each of `files` files of the tree, folder by folder from `firstFolder` on.
void appendToFiles(const std::filesystem::path& tree, int firstFolder, int files) {
  for (int done = 0; done < files; ++done) {
    const int folder = firstFolder + done / kIdleFilesPerFolder;
    const auto path = tree / ("group-" + std::to_string(folder / kIdleFoldersPerGroup)) /
                      ("folder-" + std::to_string(folder)) / ("file-" + std::to_string(done % kIdleFilesPerFolder));
    std::ofstream(path, std::ios::app) << 'x';
  }
}

// What the C library counts in use (in its heaps and in mapped blocks), in MiB, from malloc_info
// called in the process through gdb; 0 when that fails. The totals after the last heap are summed:
// system memory of every heap, plus mapped blocks, less the free blocks.
double liveMiB(pid_t pid) {
  const auto xml = idleScratch().path() / ("malloc-info-" + std::to_string(pid) + ".xml");
  const std::string command = "gdb -p " + std::to_string(pid) +
                              " -batch -nx -ex 'call (int) malloc_info(0, (void*) fopen(\"" + xml.string() +
                              "\", \"w\"))' -ex 'call (int) fflush(0)' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return 0;
  const auto text = WholeFile::readIfExists(xml);
  if (!text) return 0;
  const std::string& info = *text;
  const std::size_t summary = info.rfind("</heap>");
  if (summary == std::string::npos) return 0;
  const auto sizeOf = [&](const std::string& tag) -> double {
    const std::size_t at = info.find(tag, summary);
    if (at == std::string::npos) return 0;
    const std::size_t size = info.find("size=\"", at);
    return size == std::string::npos ? 0 : std::stod(info.substr(size + 6));
  };
  const double live = sizeOf("<system type=\"current\"") + sizeOf("<total type=\"mmap\"") -
                      sizeOf("<total type=\"fast\"") - sizeOf("<total type=\"rest\"");
  return live / (1024.0 * 1024.0);
}

class IdleAgent {
 public:
  // A fresh state folder, or `state` as a stopped agent left it.
  explicit IdleAgent(const std::filesystem::path& tree, std::vector<std::string> extraArguments = {},
                     std::optional<std::filesystem::path> state = std::nullopt) {
    static int made = 0;
    const int number = made++;
    state_ = state ? *state : idleScratch().path() / ("state-" + std::to_string(number));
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
    process_ = std::make_unique<testing::AgentProcess>(arguments, state_.string() + "-" + std::to_string(number) + ".log");
    if (!process_->started()) throw std::runtime_error("the agent did not start");
  }

  pid_t pid() const { return process_->pid(); }
  const std::filesystem::path& state() const { return state_; }
  SteadyClock::time_point startedAt() const { return startedAt_; }

  // The status document once `accepted` takes it; throws when the agent ends or the limit passes.
  AgentStatus waitForStatus(const std::function<bool(const AgentStatus&)>& accepted, const std::string& what) {
    const auto deadline = SteadyClock::now() + kIdleStartLimit;
    while (SteadyClock::now() < deadline) {
      if (!process_->running()) {
        throw std::runtime_error("the agent ended before " + what + "; see the logs beside " + state_.string());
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

  // The status document as it is now, if there is one to read.
  std::optional<AgentStatus> statusNow() const {
    try {
      if (const auto text = WholeFile::readIfExists(state_ / "status.json")) return AgentStatus::decode(*text);
    } catch (const std::exception&) {
      // Read while being replaced.
    }
    return std::nullopt;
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

void StopDuringScan(benchmark::State& state, int seconds) {
  for (auto _ : state) {
    try {
      IdleAgent agent(idleTree(kSizes[2]));
      std::this_thread::sleep_until(agent.startedAt() + std::chrono::seconds(seconds));
      // Where the agent was: no status yet, or one without a snapshot, means the first scan was on.
      const auto status = agent.statusNow();
      state.counters["snapshot_written"] = status && status->providerSnapshot.has_value();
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

// SIGTERM as soon as a file named `prefix`... appears in `folder` of a new agent's state folder
// during its first scan of the 1 000 000-file tree.
void StopWhileWriting(benchmark::State& state, std::string folder, std::string prefix) {
  for (auto _ : state) {
    try {
      IdleAgent agent(idleTree(kSizes[2]));
      const auto where = agent.state() / folder;
      const auto deadline = SteadyClock::now() + kIdleStartLimit;
      bool seen = false;
      while (!seen) {
        if (SteadyClock::now() > deadline) throw std::runtime_error("no " + prefix + " file in time");
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(where, error)) {
          if (entry.path().filename().string().starts_with(prefix)) seen = true;
        }
        if (!seen) {
          if (const auto status = agent.statusNow(); status && status->providerSnapshot) {
            throw std::runtime_error("the first scan ended before a " + prefix + " file was seen");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      const double exit = agent.stopMilliseconds();
      state.SetIterationTime(exit / 1000);
      state.counters["exit_ms"] = exit;
      // A first scan has no previous document: stopped while writing it, it leaves none.
      state.counters["document_on_disk"] =
          std::filesystem::exists(agent.state() / "ProviderSnapshot" / "provider-snapshot.json");
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

// SIGTERM `delay` after the file `placed` (relative to a new agent's state folder) first exists:
// on a first scan there is no earlier one, so it appears once, renamed into place whole.
void StopAfterPlaced(benchmark::State& state, std::string placed, int delayMilliseconds) {
  for (auto _ : state) {
    try {
      IdleAgent agent(idleTree(kSizes[2]));
      const auto file = agent.state() / placed;
      const auto deadline = SteadyClock::now() + kIdleStartLimit;
      while (!std::filesystem::exists(file)) {
        if (SteadyClock::now() > deadline) throw std::runtime_error("no " + placed + " in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const auto seenAt = SteadyClock::now();
      std::this_thread::sleep_until(seenAt + std::chrono::milliseconds(delayMilliseconds));
      // Where the agent was: a status with a snapshot means the first export had ended.
      const auto status = agent.statusNow();
      state.counters["export_done"] = status && status->providerSnapshot.has_value();
      const double exit = agent.stopMilliseconds();
      state.SetIterationTime(exit / 1000);
      state.counters["exit_ms"] = exit;
      state.counters["identities_on_disk"] = std::filesystem::exists(agent.state() / "item-identities.json");
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

// SIGTERM to a new agent while its cache copies its first document, then to a second new agent on
// the same tree once idle. The copy runs on a thread of the cache's own that does nothing else
// during a first scan: the first thread to spend 150 ms on the CPU after the identity file is in
// place (the export's last file) that had spent under 10 ms before it.
void StopWhileCopying(benchmark::State& state) {
  constexpr double idleBefore = 0.010;
  constexpr double copying = 0.150;
  for (auto _ : state) {
    try {
      double copyExit = 0;
      {
        IdleAgent agent(idleTree(kSizes[2]));
        const auto identities = agent.state() / "item-identities.json";
        const auto deadline = SteadyClock::now() + kIdleStartLimit;
        while (!std::filesystem::exists(identities)) {
          if (SteadyClock::now() > deadline) throw std::runtime_error("no identity file in time");
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto before = cpuSecondsByThread(agent.pid());
        bool seen = false;
        while (!seen) {
          for (const auto& [thread, onCpu] : cpuSecondsByThread(agent.pid())) {
            const auto earlier = before.find(thread);
            const double then = earlier == before.end() ? 0 : earlier->second;
            if (then < idleBefore && onCpu - then >= copying) seen = true;
          }
          if (seen) break;
          if (const auto status = agent.statusNow(); status && status->providerSnapshot) {
            throw std::runtime_error("the first export ended before a copying thread was seen");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto status = agent.statusNow();
        state.counters["export_done"] = status && status->providerSnapshot.has_value();
        copyExit = agent.stopMilliseconds();
        std::filesystem::remove_all(agent.state());  // a first scan's state of a million files: gigabytes
      }
      IdleAgent idle(idleTree(kSizes[2]));
      idle.waitUntilIdle(itemsOf(kSizes[2]));
      const double idleExit = idle.stopMilliseconds();
      std::filesystem::remove_all(idle.state());
      state.SetIterationTime(copyExit / 1000);
      state.counters["copy_exit_ms"] = copyExit;
      state.counters["idle_exit_ms"] = idleExit;
      state.counters["copy_over_idle"] = copyExit / idleExit;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

// The journal's last sequence in a status (0 before the first export).
std::int64_t lastSequence(const AgentStatus& status) {
  return status.operationQueue ? status.operationQueue->lastSequence : 0;
}

// The 10 000-file agent, and the 200 000-file agent on the change rows' own tree; the figures of
// the latter's first scan are kept before the changes.
struct ChangedAgents {
  std::unique_ptr<IdleAgent> fresh;
  std::unique_ptr<IdleAgent> changed;
  std::filesystem::path tree;
  double fullScanMilliseconds = 0;
  double fullScanPeakMiB = 0;
  bool restarted = false;
};

// Waits until the journal holds `count` more changes than it did at `base`, then lets the agent settle.
void waitForChanges(IdleAgent& agent, std::int64_t base, std::int64_t count) {
  agent.waitForStatus([&](const AgentStatus& status) { return lastSequence(status) >= base + count; },
                      std::to_string(count) + " changes journaled");
  std::this_thread::sleep_for(kChangesSettle);
}

ChangedAgents& changedAgents() {
  static ChangedAgents agents = [] {
    ChangedAgents started;
    started.tree = idleTree(kSizes[1], "changed");
    started.fresh = std::make_unique<IdleAgent>(idleTree(kSizes[0]));
    started.changed = std::make_unique<IdleAgent>(started.tree);
    started.fresh->waitUntilIdle(itemsOf(kSizes[0]));
    started.changed->waitUntilIdle(itemsOf(kSizes[1]));
    const auto first = started.changed->waitForStatus([](const AgentStatus&) { return true; }, "a status");
    if (first.lastProviderScan) started.fullScanMilliseconds = first.lastProviderScan->durationMilliseconds;
    started.fullScanPeakMiB = statusMiB(started.changed->pid(), "VmHWM");
    const std::int64_t base = lastSequence(first);
    appendToFiles(started.tree, 0, kChangedFolders * kIdleFilesPerFolder);
    waitForChanges(*started.changed, base, kChangedFolders * kIdleFilesPerFolder);
    return started;
  }();
  return agents;
}

// One 120 s window of both agents side by side, with the changed agent's memory at its end.
void measureChangedRound(benchmark::State& state, ChangedAgents& agents) {
  const pid_t fresh = agents.fresh->pid();
  const pid_t changed = agents.changed->pid();
  const double freshBefore = cpuSecondsOf(fresh);
  const double changedBefore = cpuSecondsOf(changed);
  std::this_thread::sleep_for(kIdleWindow);
  const double window = std::chrono::duration<double>(kIdleWindow).count();
  const double freshPerMinute = (cpuSecondsOf(fresh) - freshBefore) * 60.0 / window;
  const double changedPerMinute = (cpuSecondsOf(changed) - changedBefore) * 60.0 / window;
  state.SetIterationTime(changedPerMinute);
  state.counters["cpu_ms_per_min_10k"] = freshPerMinute * 1000;
  state.counters["cpu_ms_per_min_200k"] = changedPerMinute * 1000;
  state.counters["ratio"] = changedPerMinute / freshPerMinute;
  state.counters["rss_mib_200k"] = statusMiB(changed, "VmRSS");
  const double anonymous = statusMiB(changed, "RssAnon");
  const double live = liveMiB(changed);
  state.counters["rss_anon_mib_200k"] = anonymous;
  state.counters["live_mib_200k"] = live;
  if (live > 0) state.counters["resident_over_live"] = anonymous / live;
}

void Changes(benchmark::State& state) {
  for (auto _ : state) {
    try {
      measureChangedRound(state, changedAgents());
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

void ChangesRestarted(benchmark::State& state) {
  for (auto _ : state) {
    try {
      auto& agents = changedAgents();
      if (!agents.restarted) {
        const auto stateFolder = agents.changed->state();
        state.counters["stop_ms"] = agents.changed->stopMilliseconds();
        agents.changed = std::make_unique<IdleAgent>(agents.tree, std::vector<std::string>{}, stateFolder);
        agents.changed->waitUntilIdle(itemsOf(kSizes[1]));
        std::this_thread::sleep_for(kChangesSettle);
        agents.restarted = true;
      }
      measureChangedRound(state, agents);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
  benchRecordMachine(state);
}

void PartialScan(benchmark::State& state) {
  static int nextFolder = kChangedFolders;  // folders no earlier row changed
  for (auto _ : state) {
    try {
      auto& agents = changedAgents();
      IdleAgent& agent = *agents.changed;
      const auto before = agent.waitForStatus([](const AgentStatus&) { return true; }, "a status");
      resetPeak(agent.pid());
      appendToFiles(agents.tree, nextFolder, kPartialScanFiles);
      nextFolder += (kPartialScanFiles + kIdleFilesPerFolder - 1) / kIdleFilesPerFolder;
      const auto after = agent.waitForStatus(
          [&](const AgentStatus& status) { return lastSequence(status) >= lastSequence(before) + kPartialScanFiles; },
          "the 300 changes journaled");
      std::this_thread::sleep_for(kIdleSettle);
      const double scan = after.lastProviderScan ? after.lastProviderScan->durationMilliseconds : 0;
      const double peak = statusMiB(agent.pid(), "VmHWM");
      state.SetIterationTime(scan / 1000);
      state.counters["scan_ms"] = scan;
      state.counters["peak_mib"] = peak;
      state.counters["partial"] = after.lastProviderScan && after.lastProviderScan->kind == "partial";
      state.counters["full_scan_ms"] = agents.fullScanMilliseconds;
      state.counters["full_peak_mib"] = agents.fullScanPeakMiB;
      state.counters["time_to_full"] = scan / agents.fullScanMilliseconds;
      state.counters["peak_to_full"] = peak / agents.fullScanPeakMiB;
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
  for (const int seconds : {20, 60, 90, 120}) {
    configure(
        benchmark::RegisterBenchmark(("Stop/scan:1000000/at:" + std::to_string(seconds)).c_str(), StopDuringScan, seconds));
  }
  configure(benchmark::RegisterBenchmark("Stop/scan:1000000/writing:document", StopWhileWriting, "ProviderSnapshot",
                                         ".provider-snapshot.json."));
  configure(benchmark::RegisterBenchmark("Stop/scan:1000000/writing:identities", StopWhileWriting, ".",
                                         ".item-identities.json."));
  const std::pair<const char*, const char*> placedFiles[] = {{"document", "ProviderSnapshot/provider-snapshot.json"},
                                                             {"identities", "item-identities.json"}};
  for (const auto& [name, file] : placedFiles) {
    for (const int delay : {300, 1000}) {
      for (int run = 1; run <= 3; ++run) {
        configure(benchmark::RegisterBenchmark(("Stop/scan:1000000/placed:" + std::string(name) + "/after:" +
                                                std::to_string(delay) + "ms/run:" + std::to_string(run))
                                                   .c_str(),
                                               StopAfterPlaced, std::string(file), delay));
      }
    }
  }
  for (int pair = 1; pair <= 3; ++pair) {
    configure(benchmark::RegisterBenchmark(("Stop/copy:1000000/pair:" + std::to_string(pair)).c_str(), StopWhileCopying));
  }
  for (int round = 1; round <= 3; ++round) {
    configure(benchmark::RegisterBenchmark(("Changes/round:" + std::to_string(round)).c_str(), Changes));
  }
  for (int round = 1; round <= 3; ++round) {
    configure(benchmark::RegisterBenchmark(("ChangesRestarted/round:" + std::to_string(round)).c_str(), ChangesRestarted));
  }
  for (int pair = 1; pair <= 3; ++pair) {
    configure(benchmark::RegisterBenchmark(("PartialScan/files:200000/pair:" + std::to_string(pair)).c_str(), PartialScan));
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
