#include "phone/lan/DirectEndpointListError.h"

namespace kestrova {

DirectEndpointListError DirectEndpointListError::invalidList(const std::string& reason) {
  return DirectEndpointListError(Case::invalidList, reason, "The Mac returned an invalid address list: " + reason);
}

DirectEndpointListError DirectEndpointListError::pairedTransportRequired() {
  return DirectEndpointListError(Case::pairedTransportRequired, "", "Mac addresses need a paired Mac connection");
}

}  // namespace kestrova
