#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/BlockingHTTPClient.h"
#include "support/StandInProcess.h"

namespace kestrova::testing {

// The UPnP gateway stand-in (tools/) as its own process on 127.0.0.1, stopped by its process id.
class UPnPStandIn {
 public:
  // Throws std::runtime_error when the stand-in does not start or does not say its ports; a
  // stand-in that started is ended either way.
  explicit UPnPStandIn(const std::vector<std::string>& options = {})
      : process_(KESTROVA_UPNP_STANDIN, options, "the UPnP stand-in") {
    if (std::sscanf(process_.firstLine().c_str(), "ssdp port %d http port %d", &ssdpPort_, &httpPort_) != 2) {
      throw std::runtime_error("stand-in said: " + process_.firstLine());
    }
  }
  UPnPStandIn(const UPnPStandIn&) = delete;
  UPnPStandIn& operator=(const UPnPStandIn&) = delete;

  std::uint16_t ssdpPort() const { return static_cast<std::uint16_t>(ssdpPort_); }
  int httpPort() const { return httpPort_; }

  // Every exchange the stand-in saw, one per line.
  std::string calls() const {
    BlockingHTTPRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(httpPort_) + "/calls";
    return textOf(BlockingHTTPClient().send(request).body);
  }

 private:
  StandInProcess process_;
  int ssdpPort_ = 0;
  int httpPort_ = 0;
};

}  // namespace kestrova::testing
