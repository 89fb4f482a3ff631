/*
 * Builds each failure together with its display text, which is composed once at construction so
 * that what() only returns a stored string. The public constructor and the httpStatus factory both
 * end in the private constructor.
 */
#include "phone/v3client/V3TransportError.h"

namespace kestrova {
namespace {

std::string describe(V3TransportError::Case errorCase, std::int64_t status) {
  using Case = V3TransportError::Case;
  // Without a default, compilers can warn when a new case lacks its text; the sentence after the
  // switch serves values outside the enumeration.
  switch (errorCase) {
    case Case::httpStatus: return "The computer answered HTTP " + std::to_string(status) + ".";
    case Case::needsRepair: return "Pair this iPhone with the computer again.";
    case Case::originTooOld: return "Update the Kestrova agent on the computer.";
    case Case::upgradeRequired: return "Update the Kestrova app.";
    case Case::unauthorized: return "The computer refused this iPhone.";
    case Case::replayed: return "The computer refused a repeated request.";
    case Case::relayQuotaExceeded: return "The Kestrova Relay quota is used up.";
    case Case::unsignedResponse: return "The computer's answer was not signed.";
    case Case::responseTooLarge: return "The computer's answer was too large.";
    case Case::timedOut: return "The computer did not answer in time.";
    case Case::noRoute: return "No computer address is configured.";
  }
  return "The computer could not be reached.";
}

}  // namespace

V3TransportError::V3TransportError(Case errorCase) : V3TransportError(errorCase, 0) {}

// description_ reads the member status_, which is declared before it and so already set. A status
// of 503 gives "The computer answered HTTP 503."
V3TransportError::V3TransportError(Case errorCase, std::int64_t status)
    : case_(errorCase), status_(errorCase == Case::httpStatus ? status : 0), description_(describe(errorCase, status_)) {}

V3TransportError V3TransportError::httpStatus(std::int64_t status) { return V3TransportError(Case::httpStatus, status); }

}  // namespace kestrova
