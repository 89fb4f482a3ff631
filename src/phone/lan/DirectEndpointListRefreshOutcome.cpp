/*
 * Turns a refresh outcome into one line of text chosen by its case; the count and the changed flag
 * matter only for an update, the message only for a failure.
 */
#include "phone/lan/DirectEndpointListRefreshOutcome.h"

namespace kestrova {

std::string DirectEndpointListRefreshOutcome::summary() const {
  switch (outcome) {
    case Case::updated:
      if (changed) return "Updated " + std::to_string(count) + " computer addresses";
      return "Computer addresses unchanged (" + std::to_string(count) + ")";
    case Case::failed:
      return "Address update failed: " + message;
    case Case::stale:
      return "Computer addresses unchanged (older list ignored)";
    case Case::notSupported:
      return "The computer does not report its addresses (update the agent on the computer)";
    // Leaves the switch so that the final return serves this case and also a value outside the
    // enum.
    case Case::skipped:
      break;
  }
  return "Skipped";
}

}  // namespace kestrova
