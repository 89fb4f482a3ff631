/*
 * Builds the bridge errors, pairing the full sentence for what() with the bare value as payload,
 * which equality compares along with the case.
 */
#include "core/relay/DirectRelayOriginBridgeError.h"

namespace kestrova {

DirectRelayOriginBridgeError DirectRelayOriginBridgeError::invalidURL(const std::string& text) {
  return DirectRelayOriginBridgeError(Case::invalidURL, "Invalid direct relay bridge URL: " + text, text);
}

// Status 503 gives the payload "503" and a message ending in "HTTP 503".
DirectRelayOriginBridgeError DirectRelayOriginBridgeError::invalidRelayStatus(std::int64_t status) {
  const std::string text = std::to_string(status);
  return DirectRelayOriginBridgeError(Case::invalidRelayStatus, "Direct relay bridge returned HTTP " + text, text);
}

DirectRelayOriginBridgeError DirectRelayOriginBridgeError::unsupportedRelayMethod(const std::string& method) {
  return DirectRelayOriginBridgeError(Case::unsupportedRelayMethod, "Direct relay bridge cannot forward unsupported method " + method, method);
}

// The bridge raises this when a pending request's body is not valid base64.
DirectRelayOriginBridgeError DirectRelayOriginBridgeError::invalidResponse() {
  return DirectRelayOriginBridgeError(Case::invalidResponse, "Direct relay bridge returned an invalid response", "");
}

}  // namespace kestrova
