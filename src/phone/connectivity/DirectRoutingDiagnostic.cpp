/*
 * Folds later findings into a routing diagnostic and moves diagnostics, checks and probes to and
 * from JSON. A probe result first becomes the "endpointProbe" check, then its status decides how
 * the summary, the recommended path and related checks change; the pairing's identity key decides
 * the "responseAuthentication" check. Both operations edit a copy, in which a check's name serves
 * as its key. The encode and decode functions of a type must agree on key names.
 */
#include "phone/connectivity/DirectRoutingDiagnostic.h"

#include <algorithm>
#include <limits>

#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectMacIdentity.h"

namespace kestrova {
namespace {

// Sorts outcomes by what has to happen next: a reached origin passes, a refused token, a revoked
// device or a spent quota needs the user, and the two error outcomes leave the switch for blocked.
// Without a default label, a compiler that checks enum switches can point out a status added
// later.
DirectRoutingCheckState checkStateOf(DirectRoutingProbeStatus status) {
  switch (status) {
    case DirectRoutingProbeStatus::reachable: return DirectRoutingCheckState::passed;
    case DirectRoutingProbeStatus::unauthorized:
    case DirectRoutingProbeStatus::revoked:
    case DirectRoutingProbeStatus::relayQuotaExceeded: return DirectRoutingCheckState::requiresUserAction;
    case DirectRoutingProbeStatus::httpError:
    case DirectRoutingProbeStatus::networkError: break;
  }
  return DirectRoutingCheckState::blocked;
}

}  // namespace

// The name must not refer to a string inside checks: the erase runs before the name is copied into
// the new check and would leave such a reference dangling. The callers here pass literals.
void DirectRoutingDiagnostic::replaceCheck(const std::string& name, DirectRoutingCheckState state, std::string message) {
  std::erase_if(checks, [&](const DirectRoutingCheck& check) { return check.name == name; });
  checks.push_back(DirectRoutingCheck{name, state, std::move(message)});
}

// Replaced checks land at the end in the order of the calls below. After a network error on a
// public IPv4 endpoint, lan, ipv6, manualPort, portMapping, relay become lan, ipv6, portMapping,
// endpointProbe, manualPort, relay.
DirectRoutingDiagnostic DirectRoutingDiagnostic::withEndpointProbe(const DirectRoutingProbe& newProbe, Date now) const {
  // Changes go to this copy; a plain summary or recommendedPath further down still reads the
  // unchanged original.
  DirectRoutingDiagnostic result = *this;
  result.probe = newProbe;
  result.updatedAt = now;
  result.replaceCheck("endpointProbe", checkStateOf(newProbe.status), newProbe.message);
  switch (newProbe.status) {
    case DirectRoutingProbeStatus::reachable:
      // Only the transport tells a relay success from a direct one. A direct success leaves the
      // status and the recommended path as they were.
      if (newProbe.transport == DirectRoutingProbeTransport::relay) {
        result.status = DirectRoutingStatus::relayConnected;
        result.recommendedPath = DirectRoutingRecommendedPath::relay;
        result.summary = "Kestrova Relay reached the computer's origin from this device/network.";
        result.replaceCheck("relay", DirectRoutingCheckState::passed,
                            "Relay fallback reached the computer's origin without storing file content.");
      } else {
        // The original summary follows the new sentence, so the earlier route advice stays; the
        // relay branch above replaces it.
        result.summary = "Endpoint probe reached the computer's origin from this device/network. " + summary;
      }
      break;
    // The origin was reached, so the route's status and path stand; the reason for the refusal
    // takes the place of the earlier summary.
    case DirectRoutingProbeStatus::unauthorized:
      result.summary = "Endpoint probe reached the computer's origin, but the pairing token was rejected.";
      break;
    case DirectRoutingProbeStatus::revoked:
      result.summary = "Endpoint probe reached the computer's origin, but this device/token is revoked.";
      break;
    // The relay answered, so this still counts as connected. That transfers cannot go on shows in
    // two checks that ask for user action: "endpointProbe", by way of checkStateOf(), and "relay",
    // set here.
    case DirectRoutingProbeStatus::relayQuotaExceeded:
      result.status = DirectRoutingStatus::relayConnected;
      result.recommendedPath = DirectRoutingRecommendedPath::relay;
      result.summary = "Kestrova Relay is reachable, but this tunnel has exhausted its relay quota.";
      result.replaceCheck("relay", DirectRoutingCheckState::requiresUserAction,
                          "Relay fallback is connected, but this tunnel's relay quota is used up. Reset or raise the "
                          "quota, or use a direct route, before more file bytes can transfer.");
      break;
    case DirectRoutingProbeStatus::httpError:
      result.summary = "Endpoint probe reached an HTTP service, but it did not behave like the Kestrova origin.";
      break;
    case DirectRoutingProbeStatus::networkError:
      // Only the two internet candidates are downgraded, and the status is left alone. Once the
      // path is relayRequired, a further network error folded into the result matches neither test
      // and takes the last branch.
      if (recommendedPath == DirectRoutingRecommendedPath::publicIPv4PortForward) {
        result.recommendedPath = DirectRoutingRecommendedPath::relayRequired;
        result.summary =
            "Endpoint probe could not reach the public IPv4 computer origin from this device/network. Configure "
            "router/upstream port forwarding or use Kestrova Relay. " +
            summary;
        result.replaceCheck("manualPort", DirectRoutingCheckState::blocked,
                            "The public IPv4 endpoint probe failed; the current router or upstream NAT mapping is not "
                            "reachable from this device/network.");
        result.replaceCheck("relay", DirectRoutingCheckState::requiresUserAction,
                            "Direct public IPv4 was blocked or unreachable. Use Kestrova Relay, change the router WAN "
                            "path, or configure a reachable upstream port forward.");
      } else if (recommendedPath == DirectRoutingRecommendedPath::directIPv6) {
        result.recommendedPath = DirectRoutingRecommendedPath::relayRequired;
        result.summary =
            "Endpoint probe could not reach the IPv6 computer origin from this device/network. Allow inbound IPv6 to the "
            "computer's port or use Kestrova Relay. " +
            summary;
        result.replaceCheck("ipv6", DirectRoutingCheckState::blocked,
                            "The global IPv6 endpoint probe failed; carrier, router, or the computer's firewall policy may be "
                            "blocking inbound access.");
        result.replaceCheck("relay", DirectRoutingCheckState::requiresUserAction,
                            "Direct IPv6 was blocked or unreachable. Use Kestrova Relay or allow inbound IPv6 to the "
                            "computer's origin port.");
      } else {
        // Other paths keep their recommendation: a sameWiFiLan endpoint that does not answer is
        // still recommended for the same Wi-Fi.
        result.summary = "Endpoint probe could not reach the computer's origin from this device/network. " + summary;
      }
      break;
  }
  return result;
}

// A null config and a config without a key are different cases. Status, path, summary and
// updatedAt stay as they were, and repeating the call on its result with the same config gives an
// equal value.
DirectRoutingDiagnostic DirectRoutingDiagnostic::withResponseAuthentication(
    const DirectLanEncryptedTransportConfig* config) const {
  DirectRoutingDiagnostic result = *this;
  if (config == nullptr) {
    // Clears a check left by an earlier call that had a config; without one the list is unchanged.
    std::erase_if(result.checks, [](const DirectRoutingCheck& check) { return check.name == "responseAuthentication"; });
  } else if (config->macIdentityPublicKeyRawRepresentation) {
    result.replaceCheck("responseAuthentication", DirectRoutingCheckState::passed,
                        "Responses are signed by the computer identity key " +
                            DirectMacIdentity::keyID(*config->macIdentityPublicKeyRawRepresentation) + " (envelope v2).");
  } else {
    result.replaceCheck("responseAuthentication", DirectRoutingCheckState::requiresUserAction,
                        "unsigned responses: this pairing has no computer identity key, so Direct responses are not signed "
                        "by the computer. Re-pair to pin the computer identity key before using a Relay.");
  }
  return result;
}

JsonValue encodeJson(const DirectRoutingCheck& check, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("name", check.name).add("state", check.state).add("message", check.message).build();
}

DirectRoutingCheck decodeJson(const JsonReader& reader, JsonTag<DirectRoutingCheck>) {
  // Braced initialisation runs left to right and fills members in declaration order, so these
  // reads must follow the order of the struct's fields.
  return DirectRoutingCheck{reader.decode<std::string>("name"), reader.decode<DirectRoutingCheckState>("state"),
                            reader.decode<std::string>("message")};
}

namespace {

// The limits span all of int64, so narrower rules, such as 65535 as the highest port, are not
// applied here.
std::optional<std::int64_t> integerIfPresent(const JsonReader& reader, std::string_view key) {
  const auto found = reader.member(key);
  if (!found) return std::nullopt;
  return decodeJsonInteger(*found, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace

JsonValue encodeJson(const DirectRoutingProbe& probe, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", probe.status)
      .addIfPresent("httpStatusCode", probe.httpStatusCode)
      .addIfPresent("errorDomain", probe.errorDomain)
      .addIfPresent("errorCode", probe.errorCode)
      .add("transport", probe.transport)
      .add("message", probe.message)
      .build();
}

DirectRoutingProbe decodeJson(const JsonReader& reader, JsonTag<DirectRoutingProbe>) {
  DirectRoutingProbe probe;
  probe.status = reader.decode<DirectRoutingProbeStatus>("status");
  // The optional reads mirror the addIfPresent calls of the encoder, so an absent key comes back
  // as an empty optional.
  probe.httpStatusCode = integerIfPresent(reader, "httpStatusCode");
  probe.errorDomain = reader.decodeIfPresent<std::string>("errorDomain");
  probe.errorCode = integerIfPresent(reader, "errorCode");
  probe.transport = reader.decode<DirectRoutingProbeTransport>("transport");
  probe.message = reader.decode<std::string>("message");
  return probe;
}

// A new field has to be added both here and in the decoder below; the defaulted comparison picks
// it up by itself.
JsonValue encodeJson(const DirectRoutingDiagnostic& diagnostic, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("endpoint", diagnostic.endpoint)
      .addIfPresent("host", diagnostic.host)
      .addIfPresent("port", diagnostic.port)
      .add("status", diagnostic.status)
      .add("recommendedPath", diagnostic.recommendedPath)
      .add("summary", diagnostic.summary)
      .add("checks", diagnostic.checks)
      .addIfPresent("probe", diagnostic.probe)
      .add("updatedAt", diagnostic.updatedAt)
      .build();
}

DirectRoutingDiagnostic decodeJson(const JsonReader& reader, JsonTag<DirectRoutingDiagnostic>) {
  DirectRoutingDiagnostic diagnostic;
  diagnostic.endpoint = reader.decode<std::string>("endpoint");
  diagnostic.host = reader.decodeIfPresent<std::string>("host");
  diagnostic.port = integerIfPresent(reader, "port");
  diagnostic.status = reader.decode<DirectRoutingStatus>("status");
  diagnostic.recommendedPath = reader.decode<DirectRoutingRecommendedPath>("recommendedPath");
  diagnostic.summary = reader.decode<std::string>("summary");
  // List order is kept because it carries meaning: comparison goes position by position, and the
  // checks replaced last stand at the end.
  for (const auto& element : reader["checks"].elements()) diagnostic.checks.push_back(element.get<DirectRoutingCheck>());
  diagnostic.probe = reader.decodeIfPresent<DirectRoutingProbe>("probe");
  diagnostic.updatedAt = reader.decode<Date>("updatedAt");
  return diagnostic;
}

}  // namespace kestrova
