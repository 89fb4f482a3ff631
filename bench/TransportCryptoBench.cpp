#include <benchmark/benchmark.h>

#include "core/transport/DirectTransportBinaryEnvelope.h"
#include "core/transport/DirectTransportCrypto.h"
#include "platform/crypto/Hkdf.h"

// Sealing and opening a body: the operation alone, and together with the binary form (the form
// large answers travel in); and the per-message key agreement on its own.

namespace kestrova {
namespace {

const DirectTransportSessionID kSession("bench-session");
const DeviceID kMac("bench-mac");
const DeviceID kPhone("bench-phone");
const DirectTransportMessageContext kContext("GET", "/kestrova/v2/content/root/Movies/holiday.mov",
                                             "application/octet-stream", 42);

void sizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t size : {0, 4 << 10, 1 << 20, 64 << 20}) benchmark->Arg(size);
}

void BM_TransportSeal(benchmark::State& state) {
  const auto recipient = P256PrivateKey::generate();
  const Bytes recipientKey = recipient.publicKey().rawRepresentation();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        DirectTransportCrypto::sealMessage(plaintext, kSession, kMac, kPhone, recipientKey, kContext));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransportSeal)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_TransportSealBinary(benchmark::State& state) {
  const auto recipient = P256PrivateKey::generate();
  const Bytes recipientKey = recipient.publicKey().rawRepresentation();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    const auto message = DirectTransportCrypto::sealMessage(plaintext, kSession, kMac, kPhone, recipientKey, kContext);
    benchmark::DoNotOptimize(DirectTransportBinaryEnvelope::encode(message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransportSealBinary)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_TransportOpen(benchmark::State& state) {
  const auto recipient = P256PrivateKey::generate();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  const auto message = DirectTransportCrypto::sealMessage(plaintext, kSession, kMac, kPhone,
                                                          recipient.publicKey().rawRepresentation(), kContext);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DirectTransportCrypto::open(message, recipient, kSession, kMac, kPhone, kContext));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransportOpen)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_TransportOpenBinary(benchmark::State& state) {
  const auto recipient = P256PrivateKey::generate();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  const Bytes wire = DirectTransportBinaryEnvelope::encode(DirectTransportCrypto::sealMessage(
      plaintext, kSession, kMac, kPhone, recipient.publicKey().rawRepresentation(), kContext));
  for (auto _ : state) {
    const auto message = DirectTransportBinaryEnvelope::decode(wire);
    benchmark::DoNotOptimize(DirectTransportCrypto::open(message, recipient, kSession, kMac, kPhone, kContext));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransportOpenBinary)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_TransportKeyAgreement(benchmark::State& state) {
  const auto mine = P256PrivateKey::generate();
  const auto peer = P256PrivateKey::generate().publicKey();
  const Bytes salt(16, 0x5a);
  const Bytes binding(160, 0x62);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hkdf::sha256(mine.sharedSecret(peer), salt, binding, 32));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TransportKeyAgreement);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
