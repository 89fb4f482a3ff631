#include "phone/lan/DirectEndpointListRefreshOutcome.h"

namespace kestrova {

std::string DirectEndpointListRefreshOutcome::summary() const {
  switch (outcome) {
    case Case::updated:
      if (changed) return "Updated " + std::to_string(count) + " Mac addresses";
      return "Mac addresses unchanged (" + std::to_string(count) + ")";
    case Case::failed:
      return "Address update failed: " + message;
    case Case::stale:
      return "Mac addresses unchanged (older list ignored)";
    case Case::notSupported:
      return "The Mac does not report its addresses (update the Mac app)";
    case Case::skipped:
      break;
  }
  return "Skipped";
}

}  // namespace kestrova
