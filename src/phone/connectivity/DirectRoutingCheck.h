#pragma once

#include <string>

#include "phone/connectivity/DirectRoutingStates.h"

namespace kestrova {

// One named check of a routing diagnostic, with what it found and what to tell the user.
struct DirectRoutingCheck {
  std::string name;  // "lan", "ipv6", "manualPort", "portMapping", "relay", "endpoint", "endpointProbe", ...
  DirectRoutingCheckState state = DirectRoutingCheckState::unknown;
  std::string message;

  friend bool operator==(const DirectRoutingCheck&, const DirectRoutingCheck&) = default;
};

// {"name", "state", "message"}, all required.
JsonValue encodeJson(const DirectRoutingCheck& check, const JsonFormat& format);
DirectRoutingCheck decodeJson(const JsonReader& reader, JsonTag<DirectRoutingCheck>);

}  // namespace kestrova
