#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairingInvitation.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/json/Json.h"

// What pairing costs on each side: the phone decoding and checking a scanned invitation, and the
// agent checking a pair request's proof and device signature. The machine's own ECDSA P-256 rate
// (`openssl speed ecdsap256`) runs in the same program, so the request check can be read against
// the one verification it must do.

namespace kestrova {
namespace {

constexpr std::int64_t kExpiresAt = 1'700'000'600;

DirectPairingInvitation sampleInvitation() {
  std::vector<DirectPairingEndpoint> endpoints = {
      {DirectPairingEndpointKind::lan, "https://192.168.1.20:8443"},
      {DirectPairingEndpointKind::lan, "https://[fe80::1c2a:3bff:fe4d:5e6f]:8443"},
      {DirectPairingEndpointKind::publicInternet, "https://203.0.113.9:8443"},
  };
  return DirectPairingInvitation(DeviceID("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), "Ada's Studio Mac", std::move(endpoints),
                                 Bytes(32, 0x5A), P256PrivateKey::generate().publicKey().rawRepresentation(),
                                 P256PrivateKey::generate().publicKey().rawRepresentation(), Bytes(16, 0xC3),
                                 dates::fromWholeSeconds(kExpiresAt));
}

void BM_InvitationDecodeAndValidate(benchmark::State& state) {
  const std::string text = sampleInvitation().encodedString();
  const Date now = dates::fromWholeSeconds(kExpiresAt - 300);
  for (auto _ : state) {
    const auto invitation = DirectPairingInvitation::decode(text);
    invitation.validate(now);
    benchmark::DoNotOptimize(invitation.endpoints.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_InvitationDecodeAndValidate)->Unit(benchmark::kMicrosecond);

// The agent's work once a body has been read as JSON: the code, the proof and the signature.
void BM_PairRequestProofAndSignature(benchmark::State& state) {
  const auto invitation = sampleInvitation();
  const auto request = DirectPairRequest::make(invitation, DeviceID("phone-42"), "Ada's iPhone", PlatformKind::iPhone,
                                               P256PrivateKey::generate().rawRepresentation());
  for (auto _ : state) {
    const auto code = request.pairingCodeData();
    const bool accepted = code && request.hasValidProof(*code) && request.hasValidDeviceSignature();
    if (!accepted) state.SkipWithError("request refused");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PairRequestProofAndSignature)->Unit(benchmark::kMicrosecond);

// The same with the body read from JSON and the field rules applied, as a pair route would.
void BM_PairRequestFromBody(benchmark::State& state) {
  const auto request = DirectPairRequest::make(sampleInvitation(), DeviceID("phone-42"), "Ada's iPhone",
                                               PlatformKind::iPhone, P256PrivateKey::generate().rawRepresentation());
  const std::string body = Json::encode(request, DirectPairRequest::jsonFormat());
  for (auto _ : state) {
    const auto decoded = Json::decode<DirectPairRequest>(body, DirectPairRequest::jsonFormat());
    const auto code = decoded.pairingCodeData();
    decoded.validateFields();
    if (!code || !decoded.hasValidProof(*code) || !decoded.hasValidDeviceSignature()) state.SkipWithError("request refused");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PairRequestFromBody)->Unit(benchmark::kMicrosecond);

// Runs the openssl command once and reports its sign/s and verify/s as counters.
void BM_OpenSSLSpeedECDSAP256(benchmark::State& state) {
  std::string output;
  for (auto _ : state) {
    FILE* pipe = ::popen("openssl speed -seconds 1 ecdsap256 2>/dev/null", "r");
    if (pipe == nullptr) {
      state.SkipWithError("the openssl command could not be started");
      return;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  // The result line: " 256 bits ecdsa (nistp256)   0.0000s   0.0001s  34294.1  13614.3"
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("(nistp256)") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.find(')') + 1));
    std::string signTime, verifyTime;
    double signPerSecond = 0, verifyPerSecond = 0;
    if (fields >> signTime >> verifyTime >> signPerSecond >> verifyPerSecond) {
      state.counters["sign/s"] = signPerSecond;
      state.counters["verify/s"] = verifyPerSecond;
      return;
    }
  }
  state.SkipWithError("no ecdsap256 line in the openssl output");
}
BENCHMARK(BM_OpenSSLSpeedECDSAP256)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
