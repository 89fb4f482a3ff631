#pragma once

#include <cstdint>

#include "agent/server/HTTPRequest.h"
#include "core/records/Identifier.h"
#include "core/transport/DirectTransportSessionID.h"

namespace kestrova {

// The transport facts a "direct-v1" request states in clear, so the agent can pick the settings
// and the expected context before it reads the sealed body.
struct DirectTransportRequestHeaders {
  DirectTransportSessionID sessionID;
  DeviceID senderDeviceID;     // the phone
  DeviceID recipientDeviceID;  // this machine
  std::uint64_t sequenceNumber = 0;

  // Checks in this order, the first failure thrown as LanFileAPIServerError:
  // "X-Kestrova-Transport" present and exactly "direct-v1", then the session, sender and recipient
  // headers present and not empty (missingDirectTransportHeader with the header's name as written);
  // then "X-Kestrova-Sequence" a plain unsigned 64-bit decimal (invalidDirectTransportSequence with
  // the text received, empty when absent).
  static DirectTransportRequestHeaders parse(const HTTPRequest& request);

  friend bool operator==(const DirectTransportRequestHeaders&, const DirectTransportRequestHeaders&) = default;
};

// Whether "X-Kestrova-Transport" is exactly "direct-v1".
bool requestsDirectTransport(const HTTPRequest& request);

// The value of a header named in any letter case (the request keeps lower-cased names), or nullptr.
const std::string* requestHeader(const HTTPRequest& request, std::string_view name);

}  // namespace kestrova
