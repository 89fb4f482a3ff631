/*
 * Builds the port mapper's errors, pairing each case with its finished message. Variable details
 * survive only inside that text, so a change of wording also changes what equality compares.
 */
#include "agent/setup/AgentUPnPError.h"

namespace kestrova {

AgentUPnPError AgentUPnPError::noWANService(std::int64_t locationCount) {
  return {Case::noWANService,
          std::to_string(locationCount) + " SSDP responder(s), but none offers WANIPConnection/WANPPPConnection"};
}

AgentUPnPError AgentUPnPError::descriptionUnavailable(std::string text) {
  return {Case::descriptionUnavailable, "UPnP device description unavailable: " + text};
}

AgentUPnPError AgentUPnPError::soapFault(std::string action, std::optional<std::string> code,
                                         std::optional<std::string> description) {
  // Code "718" with description "Conflict" gives "<action> refused (error 718: Conflict)"; with
  // neither it ends in "(error ?)". The closing bracket is added last, after the optional
  // description.
  std::string message = action + " refused (error " + code.value_or("?");
  if (description) message += ": " + *description;
  return {Case::soapFault, message + ")"};
}

AgentUPnPError AgentUPnPError::noLANAddress() {
  return {Case::noLANAddress, "this computer has no private LAN IPv4 address to map to"};
}

AgentUPnPError AgentUPnPError::noGateway() { return {Case::noGateway, "no UPnP gateway answered SSDP M-SEARCH"}; }

}  // namespace kestrova
