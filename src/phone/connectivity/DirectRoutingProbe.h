#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "phone/connectivity/DirectRoutingStates.h"

namespace kestrova {

// One request the phone sent to an endpoint, as its caller classified the outcome. The status code
// and error fields are kept for display only.
struct DirectRoutingProbe {
  DirectRoutingProbeStatus status = DirectRoutingProbeStatus::networkError;
  std::optional<std::int64_t> httpStatusCode;
  std::optional<std::string> errorDomain;
  std::optional<std::int64_t> errorCode;
  DirectRoutingProbeTransport transport = DirectRoutingProbeTransport::direct;
  std::string message;

  friend bool operator==(const DirectRoutingProbe&, const DirectRoutingProbe&) = default;
};

// Keys are the field names; the three optional fields are left out when absent and may be missing
// (or null) when decoding.
JsonValue encodeJson(const DirectRoutingProbe& probe, const JsonFormat& format);
DirectRoutingProbe decodeJson(const JsonReader& reader, JsonTag<DirectRoutingProbe>);

}  // namespace kestrova
