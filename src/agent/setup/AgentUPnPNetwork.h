#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The port mapper's only way onto the network, so that its logic can be driven by a fake.
class AgentUPnPNetwork {
 public:
  struct Response {
    std::int64_t status = 0;  // any status, 2xx or not
    Bytes body;
  };

  virtual ~AgentUPnPNetwork() = default;

  // The distinct LOCATION URLs heard within `timeoutSeconds`, in order of first arrival. Never
  // fails: trouble with the socket gives none.
  virtual std::vector<std::string> discover(const std::vector<std::string>& searchTargets, double timeoutSeconds) = 0;

  // One HTTP exchange. Throws URLError for a transport failure, a time-out or a missing status.
  virtual Response request(const std::string& url, const std::string& method,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::optional<Bytes>& body, double timeoutSeconds) = 0;
};

}  // namespace kestrova
