#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectPairedRequestReplayGuard.h"
#include "core/transport/DirectTransportHTTP.h"
#include "support/BenchScratchFolder.h"

// What the agent spends on one paired request before it touches the body's meaning: loading the
// device registry (every request reads the file again), finding the device, checking the signature
// and registering the nonce. And the replay guard alone when it already holds 100 000 live nonces.

namespace kestrova {
namespace {

constexpr std::int64_t kSignedAt = 1'700'000'000;
const std::string kTarget = "/kestrova/v3/list";

struct SignedRequest {
  Bytes body;
  DirectPairedRequestAuth::Headers headers;
};

void BM_PairedRequestVerify(benchmark::State& state) {
  BenchScratchFolder folder("kestrova-bench");
  const auto registryFile = folder.path() / "paired-devices.json";
  const auto deviceCount = static_cast<int>(state.range(0));
  std::vector<DirectDeviceRecord> records;
  std::optional<P256PrivateKey> signer;
  for (int index = 0; index < deviceCount; ++index) {
    const auto signing = P256PrivateKey::generate();
    if (index == deviceCount / 2) signer = signing;
    records.push_back(DirectDeviceRecord(DeviceID("phone-" + std::to_string(index)), "Phone", PlatformKind::iPhone,
                                         signing.publicKey().rawRepresentation(),
                                         P256PrivateKey::generate().publicKey().rawRepresentation(),
                                         DirectTransportSessionID("session"), DeviceID("mac"),
                                         dates::fromWholeSeconds(kSignedAt)));
  }
  DirectDeviceRegistry(registryFile, records).save();
  const DeviceID sender("phone-" + std::to_string(deviceCount / 2));

  // Distinct requests, so the replay guard accepts each; the pool is signed before timing starts.
  std::vector<SignedRequest> pool;
  for (std::uint64_t sequence = 1; sequence <= 2048; ++sequence) {
    DirectTransportOutgoingRequest request;
    const Bytes body = bytesOf("{\"limit\":200,\"sequence\":" + std::to_string(sequence) + "}");
    request.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    DirectPairedRequestAuth::sign(request, "POST", kTarget, body, sender, *signer, sequence,
                                  dates::fromWholeSeconds(kSignedAt));
    DirectPairedRequestAuth::Headers headers;
    for (const auto& [name, value] : request.headerFields()) {
      std::string lower = name;
      for (char& character : lower) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
      headers[lower] = value;
    }
    pool.push_back({body, std::move(headers)});
  }

  auto guard = std::make_unique<DirectPairedRequestReplayGuard>();
  const Date now = dates::fromWholeSeconds(kSignedAt + 5);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == pool.size()) {
      state.PauseTiming();
      guard = std::make_unique<DirectPairedRequestReplayGuard>();
      next = 0;
      state.ResumeTiming();
    }
    const SignedRequest& request = pool[next++];
    const auto registry = DirectDeviceRegistry::load(registryFile);
    const auto record = registry.record(sender);
    if (!record || record->revokedAt) state.SkipWithError("device not allowed");
    const bool verified = DirectPairedRequestAuth::verify("POST", kTarget, request.body, request.headers, sender,
                                                          record->publicKey, 300, now, guard.get());
    if (!verified) state.SkipWithError("request not verified");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["devices"] = static_cast<double>(deviceCount);
}
BENCHMARK(BM_PairedRequestVerify)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_DeviceRegistryLoad(benchmark::State& state) {
  BenchScratchFolder folder("kestrova-bench");
  const auto registryFile = folder.path() / "paired-devices.json";
  std::vector<DirectDeviceRecord> records;
  for (int index = 0; index < state.range(0); ++index) {
    records.push_back(DirectDeviceRecord(DeviceID("phone-" + std::to_string(index)), "Phone", PlatformKind::iPhone,
                                         P256PrivateKey::generate().publicKey().rawRepresentation(),
                                         P256PrivateKey::generate().publicKey().rawRepresentation(), std::nullopt,
                                         std::nullopt, dates::fromWholeSeconds(kSignedAt)));
  }
  DirectDeviceRegistry(registryFile, records).save();
  for (auto _ : state) benchmark::DoNotOptimize(DirectDeviceRegistry::load(registryFile));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DeviceRegistryLoad)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// The guard holds about 100 000 live nonces for one device (just under its limit): 100 nonces per
// second over the last 1000 seconds. Each timed request adds one, and every 100 requests the clock
// moves one second on, so as many expire as arrive. With a log, each request also appends a line
// and the log is rewritten whenever it grows past twice the live nonces.
void BM_ReplayGuardRegister(benchmark::State& state) {
  const bool withLog = state.range(0) != 0;
  BenchScratchFolder folder("kestrova-bench");
  std::optional<std::filesystem::path> log;
  if (withLog) log = folder.path() / "paired-request-nonces.log";
  const DeviceID phone("phone-1");
  constexpr std::int64_t perSecond = 100;
  constexpr std::int64_t liveSeconds = 999;
  std::int64_t now = kSignedAt;
  DirectPairedRequestReplayGuard guard(DirectPairedRequestReplayGuard::defaultMaximumNoncesPerDevice, log,
                                       dates::fromWholeSeconds(now));
  std::uint64_t sequence = 0;
  // Any 32 bytes do as a digest; these cost nothing to make.
  auto digestOf = [](std::uint64_t value) {
    std::array<std::uint8_t, 32> digest{};
    std::memcpy(digest.data(), &value, sizeof value);
    return digest;
  };
  for (std::int64_t second = 0; second < liveSeconds; ++second) {
    for (std::int64_t index = 0; index < perSecond; ++index) {
      guard.registerNonce(phone, now + second, sequence, digestOf(sequence), 0, dates::fromWholeSeconds(now));
      ++sequence;
    }
  }

  std::int64_t inSecond = 0;
  for (auto _ : state) {
    if (++inSecond == perSecond) {
      inSecond = 0;
      ++now;
    }
    if (!guard.registerNonce(phone, now + liveSeconds, sequence, digestOf(sequence), 0, dates::fromWholeSeconds(now))) {
      state.SkipWithError("nonce refused");
    }
    ++sequence;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["live"] = static_cast<double>(guard.state(phone)->recentNonceCount);
}
BENCHMARK(BM_ReplayGuardRegister)->ArgName("log")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
