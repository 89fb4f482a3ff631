#pragma once

#include <functional>
#include <string>

namespace kestrova {

// What the V3 routes learn about a request besides its body.
struct V3RequestContext {
  // The sender device named by the request's transport headers, or empty when they are absent or do
  // not parse. Upload sessions record it.
  std::string deviceID;
  // Leaves work for after the answer is written (HTTPRequest::afterAnswer); empty where there is no
  // such later, and the work is then done before answering.
  std::function<void(std::function<void()>)> afterAnswer;
};

}  // namespace kestrova
