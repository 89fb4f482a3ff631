/*
 * Finds a header by a linear scan, because the map orders its names with regard to case.
 */
#include "phone/v3client/V3HTTPResponse.h"

#include "core/transport/DirectTransportOutgoingRequest.h"

namespace kestrova {

std::optional<std::string> V3HTTPResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (headerNamesEqual(field, name)) return value;
  }
  return std::nullopt;
}

}  // namespace kestrova
