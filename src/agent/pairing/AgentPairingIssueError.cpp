/*
 * Builds the error for each way issuing can fail, tying a case to its sentence, and turns the case
 * back into a fixed word.
 */
#include "agent/pairing/AgentPairingIssueError.h"

namespace kestrova {

AgentPairingIssueError AgentPairingIssueError::invalid(const std::string& description) {
  return {Case::invalid, "pairing invite could not be built: " + description};
}

AgentPairingIssueError AgentPairingIssueError::httpsUnavailable() {
  return {Case::httpsUnavailable,
          "pairing needs the HTTPS listener and its certificate fingerprint (--lan-api-https-port, "
          "--lan-api-tls-certificate-sha256)"};
}

AgentPairingIssueError AgentPairingIssueError::noEndpoints() {
  return {Case::noEndpoints, "this computer has no network address a phone could use"};
}

std::string_view AgentPairingIssueError::code() const {
  switch (case_) {
    case Case::invalid:
      return "pairing_invalid";
    case Case::httpsUnavailable:
      return "pairing_https_unavailable";
    case Case::noEndpoints:
      // Leaves the switch for the return below it, so the function yields a word on every path
      // instead of running off its end.
      break;
  }
  return "pairing_no_endpoints";
}

}  // namespace kestrova
