#pragma once
// A phone paired with a RunningAgent by the phone pairing client, from a fresh invitation: its key,
// the pairing record and the endpoint configuration of the agent's pinned HTTPS listener.

#include <optional>
#include <string>

#include "phone/lan/DirectLanEndpointConfig.h"
#include "phone/pairing/DirectPairingClient.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/time/Clock.h"
#include "support/RunningAgent.h"

namespace kestrova::testing {

class PairedPhone {
 public:
  // Pairs as `deviceID`, with a fresh invitation for each try while the agent's HTTPS listener
  // is still starting; paired() tells whether it did, problem() why not.
  explicit PairedPhone(RunningAgent& agent, const std::string& deviceID = "phone-paired") {
    eventually(
        [&] {
          const auto invitation = agent.issueInvitation();
          if (!invitation) {
            problem_ = "the agent issued no invitation: " + agent.invitationRefusal();
            return false;
          }
          try {
            const DirectPairingClient client(5, 10, [] { return SystemClock::shared().now(); },
                                             DirectPairingClient::pinnedTransport());
            pairing_ = client.pair(*invitation, DeviceID(deviceID), "Paired Phone", PlatformKind::iPhone,
                                   key_.rawRepresentation());
            return true;
          } catch (const std::exception& error) {
            problem_ = std::string("pairing failed: ") + error.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
          }
        },
        std::chrono::seconds(30));
    if (!paired()) problem_ += "\nthe agent's output:\n" + agent.log();
  }

  bool paired() const { return pairing_.has_value(); }
  const std::string& problem() const { return problem_; }
  const P256PrivateKey& key() const { return key_; }
  const DirectPairedMacConfiguration& pairing() const { return *pairing_; }

  // The agent's HTTPS listener, pinned and sealed, on demand.
  DirectLanEndpointConfig endpointConfig() const {
    return pairing_->endpointConfig(pairing_->pairedEndpoint, key_.rawRepresentation(), NetworkTransferPolicy::onDemand());
  }
  // The certificate pin the pairing handed over.
  std::string pin() const { return endpointConfig().serverTrustPolicy.pinnedCertificateSHA256Hex.value_or(""); }

 private:
  P256PrivateKey key_ = P256PrivateKey::generate();
  std::optional<DirectPairedMacConfiguration> pairing_;
  std::string problem_;
};

}  // namespace kestrova::testing
