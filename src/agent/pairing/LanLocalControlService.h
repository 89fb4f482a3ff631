#pragma once

#include <map>
#include <string>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// A request of the loopback control channel, as the LAN server hands it over unchanged.
struct LanLocalControlRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-cased names
  Bytes body;
};

struct LanLocalControlResponse {
  int status = 200;
  std::string reason = "OK";
  Bytes body;
  std::string contentType = "text/plain";
};

// The loopback control channel of the menu-bar role (overview, pairing invitations, devices,
// status). It checks its own token header ("X-Kestrova-Local-Token") and routes its paths; the LAN
// server only makes sure the peer is this machine. Called from many connections at once.
class LanLocalControlService {
 public:
  virtual ~LanLocalControlService() = default;
  virtual LanLocalControlResponse response(const LanLocalControlRequest& request) = 0;
};

}  // namespace kestrova
