#pragma once

#include <optional>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The enumerations of a routing diagnostic. Each travels as its case name; a text that names no
// case reads as nothing.

// What the endpoint can do for this device.
enum class DirectRoutingStatus {
  invalidEndpoint,
  unusableClientEndpoint,
  lanDirect,
  internetDirectCandidate,
  relayConnected,
  unresolvedHostname,
};

// What the user should do or use next.
enum class DirectRoutingRecommendedPath {
  fixEndpoint,
  sameWiFiLan,
  directIPv6,
  publicIPv4PortForward,
  relay,
  relayRequired,
  verifyDNS,
};

enum class DirectRoutingCheckState { passed, candidate, blocked, requiresUserAction, notChecked, notImplemented, unknown };

// The outcome of one request the phone sent to the endpoint.
enum class DirectRoutingProbeStatus { reachable, unauthorized, revoked, relayQuotaExceeded, httpError, networkError };

enum class DirectRoutingProbeTransport { direct, relay };

std::string_view textOf(DirectRoutingStatus value);
std::string_view textOf(DirectRoutingRecommendedPath value);
std::string_view textOf(DirectRoutingCheckState value);
std::string_view textOf(DirectRoutingProbeStatus value);
std::string_view textOf(DirectRoutingProbeTransport value);

std::optional<DirectRoutingStatus> directRoutingStatusFromText(std::string_view text);
std::optional<DirectRoutingRecommendedPath> directRoutingRecommendedPathFromText(std::string_view text);
std::optional<DirectRoutingCheckState> directRoutingCheckStateFromText(std::string_view text);
std::optional<DirectRoutingProbeStatus> directRoutingProbeStatusFromText(std::string_view text);
std::optional<DirectRoutingProbeTransport> directRoutingProbeTransportFromText(std::string_view text);

// JSON: the case name as a string; decoding any other text fails (dataCorrupted).
JsonValue encodeJson(DirectRoutingStatus value, const JsonFormat& format);
JsonValue encodeJson(DirectRoutingRecommendedPath value, const JsonFormat& format);
JsonValue encodeJson(DirectRoutingCheckState value, const JsonFormat& format);
JsonValue encodeJson(DirectRoutingProbeStatus value, const JsonFormat& format);
JsonValue encodeJson(DirectRoutingProbeTransport value, const JsonFormat& format);
DirectRoutingStatus decodeJson(const JsonReader& reader, JsonTag<DirectRoutingStatus>);
DirectRoutingRecommendedPath decodeJson(const JsonReader& reader, JsonTag<DirectRoutingRecommendedPath>);
DirectRoutingCheckState decodeJson(const JsonReader& reader, JsonTag<DirectRoutingCheckState>);
DirectRoutingProbeStatus decodeJson(const JsonReader& reader, JsonTag<DirectRoutingProbeStatus>);
DirectRoutingProbeTransport decodeJson(const JsonReader& reader, JsonTag<DirectRoutingProbeTransport>);

}  // namespace kestrova
