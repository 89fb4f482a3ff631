#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/transport/DirectTransportBinaryEnvelope.h"
#include "core/transport/DirectTransportCrypto.h"
#include "platform/crypto/Hkdf.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"
#include "support/BenchTLSIdentity.h"

// Sealing and opening a body: the operation alone (key agreement and AES-GCM, no encoding), with the
// JSON envelope a request or an ordinary answer carries (the full sealed body on the wire), and with
// the binary form large answers travel in; and the per-message key agreement on its own. The 1 MiB
// seal with its envelope and the key agreement each stand beside `openssl speed` of the same
// primitive, in alternating rounds of the same run.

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

// The seal alone: the sealed message's fields in memory, not yet encoded for the wire.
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

// The seal and its JSON envelope (base64 byte fields), as a sealed request or answer carries it.
void BM_TransportSealEnvelope(benchmark::State& state) {
  const auto recipient = P256PrivateKey::generate();
  const Bytes recipientKey = recipient.publicKey().rawRepresentation();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DirectTransportCrypto::seal(plaintext, kSession, kMac, kPhone, recipientKey, kContext));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  benchRecordMachine(state);
}
BENCHMARK(BM_TransportSealEnvelope)->Apply(sizes)->Unit(benchmark::kMicrosecond);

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

// `openssl speed -mr` of one primitive; the figure of its "+F" line at `field` (counted from 0 after
// the tag), or a negative number when openssl failed.
double opensslSpeed(const std::vector<std::string>& primitive, const std::string& tag, std::size_t field) {
  std::vector<std::string> command = {"openssl", "speed", "-mr", "-seconds", "1"};
  command.insert(command.end(), primitive.begin(), primitive.end());
  const auto output = runTool(command);
  if (!output) return -1;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(tag + ":")) continue;
    std::istringstream fields(line.substr(tag.size() + 1));
    std::string value;
    for (std::size_t index = 0; index <= field && std::getline(fields, value, ':'); ++index) {
    }
    return std::stod(value);
  }
  return -1;
}

// The anchor of the 1 MiB seal: AES-256-GCM over 1 MiB blocks, in bytes per second.
void BM_OpensslSpeedAes256Gcm1MiB(benchmark::State& state) {
  double bytesPerSecond = 0;
  for (auto _ : state) bytesPerSecond = opensslSpeed({"-bytes", "1048576", "-evp", "aes-256-gcm"}, "+F", 2);
  if (bytesPerSecond <= 0) return state.SkipWithError("openssl speed failed");
  state.counters["openssl_bytes_per_second"] = bytesPerSecond;
  benchRecordMachine(state);
}

// The anchor of the key agreement: P-256 ECDH operations per second.
void BM_OpensslSpeedEcdhP256(benchmark::State& state) {
  double perSecond = 0;
  for (auto _ : state) perSecond = opensslSpeed({"ecdhp256"}, "+F5", 2);
  if (perSecond <= 0) return state.SkipWithError("openssl speed failed");
  state.counters["openssl_ops_per_second"] = perSecond;
  benchRecordMachine(state);
}

void BM_TransportSealEnvelope1MiB(benchmark::State& state) {
  // range(0) is not set on a round's registration; the 1 MiB case is the one compared.
  const auto recipient = P256PrivateKey::generate();
  const Bytes recipientKey = recipient.publicKey().rawRepresentation();
  const Bytes plaintext(std::size_t{1} << 20, 0x61);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DirectTransportCrypto::seal(plaintext, kSession, kMac, kPhone, recipientKey, kContext));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
  benchRecordMachine(state);
}

void BM_TransportKeyAgreementRound(benchmark::State& state) {
  BM_TransportKeyAgreement(state);
  benchRecordMachine(state);
}

const bool sealRoundsRegistered = registerAlternatingRounds(
    {{"BM_TransportSealEnvelope1MiB", BM_TransportSealEnvelope1MiB, [](auto* benchmark) { benchmark->MinTime(1.0); }},
     {"BM_OpensslSpeedAes256Gcm1MiB", BM_OpensslSpeedAes256Gcm1MiB, [](auto* benchmark) { benchmark->Iterations(1); }},
     {"BM_TransportKeyAgreement", BM_TransportKeyAgreementRound, [](auto* benchmark) { benchmark->MinTime(1.0); }},
     {"BM_OpensslSpeedEcdhP256", BM_OpensslSpeedEcdhP256, [](auto* benchmark) { benchmark->Iterations(1); }}},
    [](benchmark::internal::Benchmark* benchmark) { benchmark->Unit(benchmark::kMicrosecond); });

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
