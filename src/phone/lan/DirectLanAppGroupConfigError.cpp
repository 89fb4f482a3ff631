/*
 * Builds the errors for a pairing that cannot be read from the app group. Cases that carry a text
 * have their own factory, which keeps that text as the payload and also appends it to the message;
 * the rest share one factory that looks up a fixed message.
 */
#include "phone/lan/DirectLanAppGroupConfigError.h"

namespace kestrova {

DirectLanAppGroupConfigError DirectLanAppGroupConfigError::missingAppGroupDefaults(const std::string& appGroupIdentifier) {
  // The payload is stored apart from the message because equality compares the case and the
  // payload, not the wording.
  return {Case::missingAppGroupDefaults, appGroupIdentifier, "Missing Kestrova app group defaults: " + appGroupIdentifier};
}

DirectLanAppGroupConfigError DirectLanAppGroupConfigError::invalidEndpoint(const std::string& text) {
  return {Case::invalidEndpoint, text, "Invalid computer endpoint URL: " + text};
}

DirectLanAppGroupConfigError DirectLanAppGroupConfigError::privateKeyUnavailable(const std::string& description) {
  // The description is the text of the key store's own exception, so two failures with different
  // texts compare unequal.
  return {Case::privateKeyUnavailable, description, "iPhone Direct private key is unavailable: " + description};
}

DirectLanAppGroupConfigError DirectLanAppGroupConfigError::invalidRelayBaseURL(const std::string& text) {
  return {Case::invalidRelayBaseURL, text, "Invalid Relay base URL: " + text};
}

DirectLanAppGroupConfigError DirectLanAppGroupConfigError::of(Case errorCase) {
  // Stays empty for a case that needs a payload, so such a case must be built by its own factory
  // to have a message.
  const char* message = "";
  switch (errorCase) {
    case Case::missingBearerToken: message = "Missing computer pairing token"; break;
    case Case::missingEncryptedSessionID: message = "Missing encrypted Direct session ID"; break;
    case Case::missingMacDeviceID: message = "Missing computer device ID"; break;
    case Case::missingClientDeviceID: message = "Missing iPhone device ID; pair this iPhone with the computer again"; break;
    case Case::invalidClientPrivateKey: message = "Invalid iPhone Direct private key"; break;
    case Case::invalidMacPublicKey: message = "Invalid computer Direct public key"; break;
    case Case::invalidMacIdentityPublicKey: message = "Invalid computer identity public key"; break;
    case Case::missingRelayBaseURL: message = "Relay base URL is required when Relay tunnel ID is set"; break;
    case Case::missingRelayTunnelID: message = "Relay tunnel ID is required when Relay base URL is set"; break;
    case Case::missingRelayTargetDeviceID: message = "Relay target computer device ID is required"; break;
    // This default also takes in a newly added case without a compiler warning, so a new case
    // without a payload needs its line above.
    default: break;  // the cases with a payload have their own constructors
  }
  return {errorCase, "", message};
}

}  // namespace kestrova
