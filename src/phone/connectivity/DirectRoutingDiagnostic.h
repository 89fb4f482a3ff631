#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phone/connectivity/DirectRoutingCheck.h"
#include "phone/connectivity/DirectRoutingProbe.h"
#include "platform/time/Date.h"

namespace kestrova {

struct DirectLanEncryptedTransportConfig;

// What an endpoint of a paired computer can do from this device, told to the user as a status, a
// recommended path, a summary and an ordered list of named checks. Made by DirectRoutingDiagnostics;
// the two with...() operations fold later facts in and return a new value, leaving this one as it is.
struct DirectRoutingDiagnostic {
  std::string endpoint;
  std::optional<std::string> host;  // normalised when the endpoint is usable
  std::optional<std::int64_t> port;  // the scheme's default filled in when the endpoint is usable
  DirectRoutingStatus status = DirectRoutingStatus::invalidEndpoint;
  DirectRoutingRecommendedPath recommendedPath = DirectRoutingRecommendedPath::fixEndpoint;
  std::string summary;
  std::vector<DirectRoutingCheck> checks;
  std::optional<DirectRoutingProbe> probe;  // the last probe folded in
  Date updatedAt;

  // The probe's outcome folded in: "endpointProbe" (and, where the outcome says more about the route,
  // "manualPort", "ipv6" or "relay") replaced and moved to the end, the summary replaced or prefixed,
  // and for relay outcomes and blocked internet candidates the status or recommended path changed.
  DirectRoutingDiagnostic withEndpointProbe(const DirectRoutingProbe& probe, Date now) const;

  // The "responseAuthentication" check: removed without a config; passed, naming the key identifier,
  // when the pairing pins the computer's identity key; asking the user to pair again when it does not.
  DirectRoutingDiagnostic withResponseAuthentication(const DirectLanEncryptedTransportConfig* config) const;

  friend bool operator==(const DirectRoutingDiagnostic&, const DirectRoutingDiagnostic&) = default;

 private:
  // Removes every check of that name and appends the new one: a replaced check always moves to the end.
  void replaceCheck(const std::string& name, DirectRoutingCheckState state, std::string message);
};

// Keys are the field names; "host", "port" and "probe" are left out when absent and may be missing
// (or null) when decoding; "updatedAt" follows the format's date style.
JsonValue encodeJson(const DirectRoutingDiagnostic& diagnostic, const JsonFormat& format);
DirectRoutingDiagnostic decodeJson(const JsonReader& reader, JsonTag<DirectRoutingDiagnostic>);

}  // namespace kestrova
