#pragma once

#include <optional>
#include <string>

#include "core/lan/DirectLanServerTrustPolicy.h"
#include "core/lan/DirectRelayEndpointConfig.h"
#include "core/origins/NetworkTransferPolicy.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"

namespace kestrova {

// Everything a phone-side client needs to talk to one paired Mac: where (a direct base URL, or the
// relay tunnel when relayTransport is set), with which sealed-transport keys, which certificate to
// pin on the direct route, and the user's transfer policy.
struct DirectLanEndpointConfig {
  std::string baseURL;
  std::string bearerToken;  // empty: no "Authorization" header
  NetworkTransferPolicy networkTransferPolicy;
  std::optional<DirectLanEncryptedTransportConfig> encryptedTransport;
  DirectLanServerTrustPolicy serverTrustPolicy;
  std::optional<DirectRelayEndpointConfig> relayTransport;

  friend bool operator==(const DirectLanEndpointConfig&, const DirectLanEndpointConfig&) = default;
};

}  // namespace kestrova
