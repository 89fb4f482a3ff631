/*
 * Builds the relay credential errors through named factories, since the constructor is private.
 * Each pairs a finished description with the payload of its case, so a caller can branch on case,
 * status and code without parsing text.
 */
#include "agent/relay/AgentRelayCredentialError.h"

namespace kestrova {

AgentRelayCredentialError AgentRelayCredentialError::workerRejected(std::int64_t status, std::optional<std::string> error) {
  // The text is composed before `error` is moved into the payload, because a moved-from string has
  // no dependable content. Status 403 with code "busy" ends in "HTTP 403 busy"; without a code it
  // ends in "HTTP 403".
  std::string description = "relay token request rejected: HTTP " + std::to_string(status);
  if (error) description += " " + *error;
  AgentRelayCredentialError made(Case::workerRejected, std::move(description));
  made.status_ = status;
  made.code_ = std::move(error);
  return made;
}

AgentRelayCredentialError AgentRelayCredentialError::transport(std::string detail) {
  AgentRelayCredentialError made(Case::transport, "relay token request failed: " + detail);
  made.detail_ = std::move(detail);
  return made;
}

AgentRelayCredentialError AgentRelayCredentialError::writeFailed(std::string detail) {
  AgentRelayCredentialError made(Case::writeFailed, "could not store the relay bridge token: " + detail);
  made.detail_ = std::move(detail);
  return made;
}

AgentRelayCredentialError AgentRelayCredentialError::noBridgeToken() {
  return AgentRelayCredentialError(Case::noBridgeToken, "no relay bridge token (enrollment pending)");
}

AgentRelayCredentialError AgentRelayCredentialError::invalidWorkerResponse() {
  return AgentRelayCredentialError(Case::invalidWorkerResponse, "relay token response is invalid");
}

}  // namespace kestrova
