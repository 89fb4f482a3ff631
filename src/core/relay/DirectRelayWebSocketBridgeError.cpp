/*
 * Pairs the reasons a connection attempt ends with a readable message and a payload that code can
 * compare. Equality looks at the payload, so the message wording can change without affecting it.
 */
#include "core/relay/DirectRelayWebSocketBridgeError.h"

namespace kestrova {

DirectRelayWebSocketBridgeError DirectRelayWebSocketBridgeError::invalidURL(const std::string& url) {
  return {Case::invalidURL, "Invalid relay v2 bridge URL: " + url, url};
}

// The payload is the bare decimal status, and the bridge's run loop compares it with "401" and
// "403" to choose its back-off.
DirectRelayWebSocketBridgeError DirectRelayWebSocketBridgeError::handshakeRejected(std::int64_t status) {
  const std::string text = std::to_string(status);
  return {Case::handshakeRejected, "Relay v2 bridge handshake rejected with HTTP " + text, text};
}

DirectRelayWebSocketBridgeError DirectRelayWebSocketBridgeError::closed(std::int64_t closeCode) {
  const std::string text = std::to_string(closeCode);
  return {Case::closed, "Relay v2 bridge WebSocket closed (" + text + ")", text};
}

DirectRelayWebSocketBridgeError DirectRelayWebSocketBridgeError::pingTimeout() {
  return {Case::pingTimeout, "Relay v2 bridge did not answer a ping", ""};
}

DirectRelayWebSocketBridgeError DirectRelayWebSocketBridgeError::missingBridgeToken() {
  return {Case::missingBridgeToken, "Relay v2 bridge has no bridge token yet (enrollment pending)", ""};
}

}  // namespace kestrova
