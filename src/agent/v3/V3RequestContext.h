#pragma once

#include <string>

namespace kestrova {

// What the V3 routes learn about a request besides its body.
struct V3RequestContext {
  // The sender device named by the request's transport headers, or empty when they are absent or do
  // not parse. Upload sessions record it.
  std::string deviceID;
};

}  // namespace kestrova
