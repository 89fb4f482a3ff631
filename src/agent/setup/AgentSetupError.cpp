/*
 * Pairs each error case with the sentence the user reads, so callers supply only the varying
 * detail, such as a step or a status. The message is composed once, when the error is made.
 */
#include "agent/setup/AgentSetupError.h"

namespace kestrova {

AgentSetupError AgentSetupError::opensslFailed(std::string step) {
  return AgentSetupError(Case::opensslFailed, "Could not create the security certificate (" + step + ").");
}

AgentSetupError AgentSetupError::unsupportedConfigVersion(std::int64_t version) {
  return AgentSetupError(Case::unsupportedConfigVersion,
                         "The settings file is from a newer version (" + std::to_string(version) + ").");
}

AgentSetupError AgentSetupError::relayEnrollmentFailed(std::int64_t status) {
  return AgentSetupError(Case::relayEnrollmentFailed,
                         "The relay did not accept this computer (HTTP " + std::to_string(status) + ").");
}

AgentSetupError AgentSetupError::identityUnreadable() {
  return AgentSetupError(Case::identityUnreadable, "The security certificate could not be read.");
}

AgentSetupError AgentSetupError::privateKeyInArguments() {
  return AgentSetupError(Case::privateKeyInArguments,
                         "The settings file would hold a private key in plain text; use "
                         "--lan-api-mac-identity-key-file.");
}

AgentSetupError AgentSetupError::serviceRegistrationFailed(std::string step, int status, std::string systemctlMessage) {
  std::string reason;
  // Line breaks become blanks to keep the message on one line; "\r\n" leaves two.
  for (const char c : systemctlMessage) reason += c == '\n' || c == '\r' ? ' ' : c;
  // Without text from systemctl the status has to explain: step "enable" with status 1 gives
  // "systemctl enable ended with status 1".
  if (reason.empty()) {
    reason = status < 0 ? "systemctl could not be run" : "systemctl " + step + " ended with status " + std::to_string(status);
  }
  // The fallback above guarantees at least one character, which back() requires.
  if (reason.back() != '.') reason += '.';
  return AgentSetupError(Case::serviceRegistrationFailed, "The background service could not be registered: " + reason);
}

}  // namespace kestrova
