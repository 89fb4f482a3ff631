#pragma once

#include <cstddef>

#include "core/pairing/DirectEndpointList.h"

namespace kestrova {

// What the phone accepts of a Mac's address list, checked in this order, the first failure thrown
// as DirectEndpointListError::invalidList with the reason shown:
//   no endpoints: "empty"; more than maximumEndpoints: "too many endpoints (<count>)";
//   generatedAt below 1: "generatedAt"; then, in list order, an endpoint whose scheme is not https
//   (any letter case), whose host is missing or empty, or whose text is over 200 bytes:
//   "endpoint <url>". Plain http is refused here although a primary endpoint may use it.
struct DirectEndpointListRules {
  static constexpr std::size_t maximumEndpoints = 16;
  static constexpr std::size_t maximumURLBytes = 200;

  static void validate(const DirectEndpointList& list);
};

}  // namespace kestrova
