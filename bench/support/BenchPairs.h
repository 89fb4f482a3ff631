#pragma once

// Ours and its anchor measured in alternating rounds within one program run (ours, anchor, ours,
// anchor, ...), so that both meet the same machine: on this shared host the load moves from one
// minute to the next, and a ratio is only worth something when both sides saw the same minute.

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BenchMachine.h"

namespace kestrova {

inline constexpr int benchPairRounds = 3;

using BenchConfigure = std::function<void(benchmark::internal::Benchmark*)>;

struct BenchPairSide {
  std::string name;
  void (*function)(benchmark::State&);
  // Applied after the shared configuration, for what only this side needs (manual time, say).
  BenchConfigure configureSide = {};
};

// Registers the sides in the order given, once per round, named "<side>/round:<n>"; `configure`
// sets each registration's iterations, unit and timing. Every run records the cores it had and the
// one-minute load as it ended (benchRecordMachine). Use at namespace scope:
//   const bool registered = registerAlternatingRounds({{"ours", ours}, {"anchor", anchor}}, configure);
inline bool registerAlternatingRounds(const std::vector<BenchPairSide>& sides, const BenchConfigure& configure) {
  for (int round = 1; round <= benchPairRounds; ++round) {
    for (const auto& side : sides) {
      auto* registered = benchmark::RegisterBenchmark((side.name + "/round:" + std::to_string(round)).c_str(),
                                                      [function = side.function](benchmark::State& state) {
                                                        function(state);
                                                        benchRecordMachine(state);
                                                      });
      configure(registered);
      if (side.configureSide) side.configureSide(registered);
    }
  }
  return true;
}

}  // namespace kestrova
