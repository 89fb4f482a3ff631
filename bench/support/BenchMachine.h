#pragma once

// Where a benchmark ran: the cores this process may use (its affinity, as taskset sets it) and the
// machine's load averages. This machine is shared, so a figure means little without them.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <fstream>
#include <string>

namespace kestrova {

// The cores this process may run on, as a list of ranges ("4-7", "2,4-7").
inline std::string benchCoreList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string list;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (!CPU_ISSET(core, &set)) continue;
    int last = core;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!list.empty()) list += ",";
    list += last == core ? std::to_string(core) : std::to_string(core) + "-" + std::to_string(last);
    core = last;
  }
  return list;
}

inline int benchCoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute load averages.
inline std::string benchLoadAverages() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline double benchLoadOneMinute() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  file >> one;
  return one;
}

// The cores and the one-minute load as counters of a row, read as the row ends.
inline void benchRecordMachine(benchmark::State& state) {
  state.counters["cores"] = benchCoreCount();
  state.counters["load1"] = benchLoadOneMinute();
}

}  // namespace kestrova
