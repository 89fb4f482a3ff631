#pragma once

#include <optional>
#include <string>

#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "phone/lan/DirectRelayEndpointConfig.h"
#include "phone/connectivity/NetworkTransferPolicy.h"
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

  // Refuses a configuration that could not be reached safely; checks in this order and throws the
  // first DirectLanServerTrustPolicyError: a malformed pin (invalidPinnedCertificateSHA256Hex); an
  // https base URL (scheme in any case) without a usable pin (missingPinnedCertificateSHA256Hex with
  // the base URL); a relay without the sealed transport (relayRequiresPairedTransport with the
  // relay base URL), as the relay must only ever see sealed bytes.
  void validateRequiredPinnedHTTPS() const;

  // The pin for the TLS connection actually opened: the Mac's on the direct route; none through the
  // relay, whose public certificate the system's trust store judges.
  DirectLanServerTrustPolicy connectionTrustPolicy() const;
};

// Keys equal the field names; "encryptedTransport" and "relayTransport" are written only when
// present and may be missing on reading; every other key is required. Unknown keys are ignored.
JsonValue encodeJson(const DirectLanEndpointConfig& config, const JsonFormat& format);
DirectLanEndpointConfig decodeJson(const JsonReader& reader, JsonTag<DirectLanEndpointConfig>);

}  // namespace kestrova
