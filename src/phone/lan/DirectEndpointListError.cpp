/*
 * Builds the two address-list errors; only the invalid-list case carries a reason, which is kept
 * for comparison and also appended to the shown message.
 */
#include "phone/lan/DirectEndpointListError.h"

namespace kestrova {

DirectEndpointListError DirectEndpointListError::invalidList(const std::string& reason) {
  return DirectEndpointListError(Case::invalidList, reason, "The computer returned an invalid address list: " + reason);
}

DirectEndpointListError DirectEndpointListError::pairedTransportRequired() {
  return DirectEndpointListError(Case::pairedTransportRequired, "", "Computer addresses need a paired computer connection");
}

}  // namespace kestrova
