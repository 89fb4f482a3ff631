/*
 * Checks the trust rules of an endpoint, picks the pin for its connection and converts it to and
 * from JSON. Decoding does not apply the rules that tie the fields together, so
 * validateRequiredPinnedHTTPS has to be called on a decoded configuration. The pin is required for
 * an https base URL even when a relay is set, although connectionTrustPolicy then leaves it out.
 */
#include "phone/lan/DirectLanEndpointConfig.h"

#include "platform/net/URLComponents.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

void DirectLanEndpointConfig::validateRequiredPinnedHTTPS() const {
  serverTrustPolicy.validate();
  const auto components = URLComponents::parse(baseURL);
  // URL schemes ignore case, so HTTPS needs a pin just as https does.
  if (components && UnicodeText::lowercased(components->scheme) == "https" &&
      !serverTrustPolicy.requiresPinnedCertificate()) {
    throw DirectLanServerTrustPolicyError::missingPinnedCertificateSHA256Hex(baseURL);
  }
  if (relayTransport && !encryptedTransport) {
    throw DirectLanServerTrustPolicyError::relayRequiresPairedTransport(relayTransport->relayBaseURL);
  }
}

DirectLanServerTrustPolicy DirectLanEndpointConfig::connectionTrustPolicy() const {
  return relayTransport ? DirectLanServerTrustPolicy{} : serverTrustPolicy;
}

JsonValue encodeJson(const DirectLanEndpointConfig& config, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("baseURL", config.baseURL)
      .add("bearerToken", config.bearerToken)
      .add("networkTransferPolicy", config.networkTransferPolicy)
      .addIfPresent("encryptedTransport", config.encryptedTransport)
      .add("serverTrustPolicy", config.serverTrustPolicy)
      .addIfPresent("relayTransport", config.relayTransport)
      .build();
}

DirectLanEndpointConfig decodeJson(const JsonReader& reader, JsonTag<DirectLanEndpointConfig>) {
  // Filled by position, so the order must follow the fields of the struct; swapping the first two
  // strings would still compile.
  return {reader.decode<std::string>("baseURL"),
          reader.decode<std::string>("bearerToken"),
          reader.decode<NetworkTransferPolicy>("networkTransferPolicy"),
          reader.decodeIfPresent<DirectLanEncryptedTransportConfig>("encryptedTransport"),
          reader.decode<DirectLanServerTrustPolicy>("serverTrustPolicy"),
          reader.decodeIfPresent<DirectRelayEndpointConfig>("relayTransport")};
}

}  // namespace kestrova
