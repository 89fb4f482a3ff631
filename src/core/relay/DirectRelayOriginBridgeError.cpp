#include "core/relay/DirectRelayOriginBridgeError.h"

namespace kestrova {

using Error = DirectRelayOriginBridgeError;

Error Error::invalidURL(const std::string& text) {
  return Error(Case::invalidURL, "Invalid direct relay bridge URL: " + text, text);
}

Error Error::invalidRelayStatus(std::int64_t status) {
  const std::string text = std::to_string(status);
  return Error(Case::invalidRelayStatus, "Direct relay bridge returned HTTP " + text, text);
}

Error Error::unsupportedRelayMethod(const std::string& method) {
  return Error(Case::unsupportedRelayMethod, "Direct relay bridge cannot forward unsupported method " + method, method);
}

Error Error::invalidResponse() {
  return Error(Case::invalidResponse, "Direct relay bridge returned an invalid response", "");
}

}  // namespace kestrova
