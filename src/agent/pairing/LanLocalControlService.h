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
  // Whether the headers (lower-cased names) carry the channel's token: asked on the head, so that a
  // request without it is answered before its body is read.
  virtual bool acceptsToken(const std::map<std::string, std::string>& headers) const = 0;
};

}  // namespace kestrova
