#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "phone/connectivity/DirectRoutingDiagnostics.h"
#include "phone/connectivity/PersistentEndpointPreference.h"
#include "phone/connectivity/V3NetworkPathSignature.h"

// What remembering a route and reading it back costs: a warm lookup is served from memory, a
// repeated remember writes nothing, a changed one replaces the file atomically, and a fresh
// instance reads the file once. Beside them the locked copy of the path signature and one
// diagnosis of an endpoint text, both read on every route decision a screen makes.

namespace kestrova {
namespace {

const Date t0 = dates::fromWholeSeconds(1'780'000'000);

// A folder of its own, removed when the program ends.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "endpoint-preference-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::filesystem::path scratchFile() {
  static const ScratchFolder folder;
  return folder.path / "route-preference.json";
}

void BM_WarmCurrent(benchmark::State& state) {
  PersistentEndpointPreference preference(scratchFile());
  preference.remember(V3RouteKind::lan, "https://192.168.1.9:8443", t0, std::string("up|en0"));
  for (auto _ : state) benchmark::DoNotOptimize(preference.current(t0, std::string("up|en0")));
}
BENCHMARK(BM_WarmCurrent);

void BM_RepeatedRemember(benchmark::State& state) {
  PersistentEndpointPreference preference(scratchFile());
  for (auto _ : state) preference.remember(V3RouteKind::lan, "https://192.168.1.9:8443", t0, std::string("up|en0"));
}
BENCHMARK(BM_RepeatedRemember);

void BM_ChangedRemember(benchmark::State& state) {
  PersistentEndpointPreference preference(scratchFile());
  std::int64_t second = 0;
  for (auto _ : state) {
    preference.remember(V3RouteKind::lan, "https://192.168.1.9:8443", t0 + std::chrono::seconds(++second),
                        std::string("up|en0"));
  }
}
BENCHMARK(BM_ChangedRemember)->Unit(benchmark::kMicrosecond);

void BM_FirstCurrentReadsTheFile(benchmark::State& state) {
  PersistentEndpointPreference(scratchFile()).remember(V3RouteKind::relay, "https://relay.example/t/1", t0, std::nullopt);
  for (auto _ : state) {
    PersistentEndpointPreference fresh(scratchFile());
    benchmark::DoNotOptimize(fresh.current(t0, std::nullopt));
  }
}
BENCHMARK(BM_FirstCurrentReadsTheFile)->Unit(benchmark::kMicrosecond);

void BM_SignatureRead(benchmark::State& state) {
  V3NetworkPathSignature signature;
  signature.current();
  for (auto _ : state) benchmark::DoNotOptimize(signature.current());
}
BENCHMARK(BM_SignatureRead);

void BM_DiagnoseEndpoint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DirectRoutingDiagnostics::evaluate(" https://[2001:db8::5]:18766 ", t0));
}
BENCHMARK(BM_DiagnoseEndpoint);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
