/*
 * Header access for the loader's requests and responses, with names compared through
 * headerNamesEqual.
 */
#include "core/lan/DirectLanHTTPExchange.h"

#include <algorithm>

#include "core/transport/DirectTransportOutgoingRequest.h"

namespace kestrova {

void DirectLanURLRequest::setValue(std::string_view name, std::string value) {
  // Removes each earlier entry of that name first, so one value remains; the new entry goes to the
  // end of the list.
  std::erase_if(headers, [&](const auto& header) { return headerNamesEqual(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> DirectLanURLRequest::value(std::string_view name) const {
  for (const auto& [headerName, headerValue] : headers) {
    // The first match wins when a name was added more than once.
    if (headerNamesEqual(headerName, name)) return headerValue;
  }
  return std::nullopt;
}

std::optional<std::string> DirectLanHTTPResponse::value(std::string_view name) const {
  for (const auto& [headerName, headerValue] : headers) {
    if (headerNamesEqual(headerName, name)) return headerValue;
  }
  return std::nullopt;
}

}  // namespace kestrova
