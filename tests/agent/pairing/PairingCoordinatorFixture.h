#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/pairing/AgentPairingCoordinator.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairingInvitation.h"
#include "core/pairing/DirectPairErrorResponse.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"
#include "platform/time/Clock.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// A coordinator over a registry file in a scratch folder, on a fake clock, with fixed addresses,
// and the phone side that reads its invitations and makes pair requests from them.
struct PairingCoordinatorFixture {
  TemporaryFolder folder;
  std::filesystem::path registry = folder / "paired-devices.json";
  FakeClock clock;
  P256PrivateKey macIdentityKey = P256PrivateKey::generate();
  P256PrivateKey macAgreementKey = P256PrivateKey::generate();
  P256PrivateKey phoneKey = P256PrivateKey::generate();
  std::vector<std::string> logged;

  AgentPairingCoordinator::Configuration configuration(std::string displayName = "Studio Mac") const {
    AgentPairingCoordinator::Configuration settings{registry, DeviceID("mac-1"), std::move(displayName), macIdentityKey,
                                                    macAgreementKey.publicKey().rawRepresentation()};
    settings.tlsCertificateSHA256Hex = std::string(64, 'a');
    settings.httpsPort = 8443;
    settings.localHostName = [] { return std::optional<std::string>("studio"); };
    settings.lanIPv4Addresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
    settings.dynamicPublicEndpoints = [] { return std::vector<std::string>(); };
    settings.globalIPv6Addresses = [] { return std::vector<std::string>(); };
    return settings;
  }

  AgentPairingCoordinator::Options options() {
    AgentPairingCoordinator::Options settings;
    settings.clock = &clock;
    settings.log = [this](std::string_view line) { logged.emplace_back(line); };
    return settings;
  }

  // The phone's request for an issued invitation, as it makes it after scanning the QR text.
  DirectPairRequest requestFor(const AgentPairingIssuedInvitation& issued, const std::string& deviceID = "phone-1",
                               const std::string& name = "Phone") const {
    const auto invitation = DirectPairingInvitation::decode(issued.payload);
    return DirectPairRequest::make(invitation, DeviceID(deviceID), name, PlatformKind::iPhone,
                                   phoneKey.rawRepresentation());
  }

  // Proves and signs a request again after a test changed it, so that only the change is wrong.
  void reprove(DirectPairRequest& request, ByteView code) const {
    const auto proof = Hmac::sha256(code, bytesOf(request.canonicalRequest()));
    request.proof = Base64::encode(ByteView(proof.data(), proof.size()));
    request.signature = Base64::encode(phoneKey.signature(bytesOf(request.canonicalRequest())));
  }

  static Bytes body(const DirectPairRequest& request) {
    return bytesOf(Json::encode(request, DirectPairRequest::jsonFormat()));
  }
};

// The {error, message} of a pair answer; empty texts when the body is not one.
inline std::pair<std::string, std::string> pairError(const AgentPairingHTTPResult& result) {
  try {
    const auto error = Json::decode<DirectPairErrorResponse>(textOf(result.body), JsonFormat{});
    return {error.error, error.message};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kestrova::testing
