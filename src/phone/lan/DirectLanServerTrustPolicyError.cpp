#include "phone/lan/DirectLanServerTrustPolicyError.h"

namespace kestrova {

DirectLanServerTrustPolicyError DirectLanServerTrustPolicyError::invalidPinnedCertificateSHA256Hex(const std::string& pin) {
  return {Case::invalidPinnedCertificateSHA256Hex, "Invalid HTTPS server certificate SHA-256 pin: ", pin};
}

DirectLanServerTrustPolicyError DirectLanServerTrustPolicyError::missingPinnedCertificateSHA256Hex(
    const std::string& endpoint) {
  return {Case::missingPinnedCertificateSHA256Hex, "HTTPS endpoint requires a server certificate SHA-256 pin: ", endpoint};
}

DirectLanServerTrustPolicyError DirectLanServerTrustPolicyError::relayRequiresPairedTransport(const std::string& relay) {
  return {Case::relayRequiresPairedTransport, "The Relay is used only with the paired encrypted transport: ", relay};
}

}  // namespace kestrova
