#include <benchmark/benchmark.h>

#include "agent/setup/AgentSetup.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchScratchFolder.h"

// The first-run setup on a home that is already set up, the path every install and repair takes;
// and TLS identity creation beside the same three openssl runs made bare, so that the setup's own
// share (private folder, configuration file, import and pin, two private writes) shows.

namespace kestrova {
namespace {

RelayEnroller refusingEnroller() {
  return RelayEnroller{[](const std::string&, const std::string&) -> RelayEnrollment {
    throw std::runtime_error("no relay in the benchmark");
  }};
}

void BM_SetupEnsureReadyHome(benchmark::State& state) {
  BenchScratchFolder home("kestrova-bench-setup");
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  AgentSetupOptions options;
  options.httpPort = 8765;
  options.httpsPort = 8766;
  SpawnCommandRunner runner;
  AgentSetup::ensure(paths, options, "/usr/bin/openssl", refusingEnroller(), runner);
  for (auto _ : state) {
    const AgentSetupResult result = AgentSetup::ensure(paths, options, "/usr/bin/openssl", refusingEnroller(), runner);
    if (result.configChanged) state.SkipWithError("a ready home was written to");
    benchmark::DoNotOptimize(result);
  }
  benchRecordMachine(state);
}
BENCHMARK(BM_SetupEnsureReadyHome)->Unit(benchmark::kMicrosecond);

void BM_SetupTLSIdentityCreation(benchmark::State& state) {
  BenchScratchFolder home("kestrova-bench-tls");
  const auto paths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  SpawnCommandRunner runner;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(paths.p12File());
    state.ResumeTiming();
    benchmark::DoNotOptimize(AgentSetup::ensureTLSIdentity(paths, "/usr/bin/openssl", runner));
  }
  benchRecordMachine(state);
}

void BM_SetupTLSOpensslBare(benchmark::State& state) {
  BenchScratchFolder work("kestrova-bench-openssl");
  const std::string folder = work.path().string() + "/";
  {
    Command configure{{"sh", "-c", "cat > \"$1\"", "sh", folder + "openssl.cnf"}};
    configure.standardInput =
        "[req]\ndistinguished_name = dn\nx509_extensions = v3_req\nprompt = no\n[dn]\nCN = Darrowin\n[v3_req]\n"
        "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature,keyAgreement\n"
        "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n";
    SpawnCommandRunner().run(configure);
  }
  SpawnCommandRunner runner;
  const std::vector<Command> commands = {
      Command{{"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", folder + "key.pem"}},
      Command{{"/usr/bin/openssl", "req", "-x509", "-new", "-key", folder + "key.pem", "-days", "3650", "-out",
               folder + "cert.pem", "-config", folder + "openssl.cnf"}},
      Command{{"/usr/bin/openssl", "pkcs12", "-export", "-inkey", folder + "key.pem", "-in", folder + "cert.pem", "-out",
               folder + "identity.p12", "-passout", "env:BENCH_PASS", "-name", "Darrowin"},
              {{"BENCH_PASS", AgentSetup::randomHex(24)}}},
  };
  for (auto _ : state) {
    for (const auto& command : commands) {
      if (!runner.run(command).succeeded()) state.SkipWithError("openssl failed");
    }
  }
  benchRecordMachine(state);
}

// The identity's creation and the bare openssl runs alternate, round after round
// (support/BenchPairs.h), so that both meet the same minute of this shared machine.
const bool identityRoundsRegistered = registerAlternatingRounds(
    {{"identity/ours", BM_SetupTLSIdentityCreation}, {"identity/opensslBare", BM_SetupTLSOpensslBare}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMillisecond)->Iterations(10); });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
