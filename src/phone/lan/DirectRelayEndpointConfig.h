#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/Identifier.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

// How a phone reaches its Mac's tunnel at the relay service:
//   protocol 2: <relay base path>/v2/tunnels/<tunnel>/origin/<origin path>?<query>   a request for the Mac
//               <relay base path>/v2/tunnels/<tunnel>/status                        the tunnel's state
//   protocol 1: <relay base path>/kestrova-relay/v1/tunnels/<tunnel>/<origin path with query>
//               (the query travels inside the last segment: "?" as %3F, "=" as %3D)
// The tunnel identifier is always one path segment: "/" and the other delimiters in it are encoded.
struct DirectRelayEndpointConfig {
  static constexpr std::string_view authorizationHeader = "X-Kestrova-Relay-Authorization";
  static constexpr std::string_view tunnelIDHeader = "X-Kestrova-Relay-Tunnel-ID";
  static constexpr std::string_view targetDeviceIDHeader = "X-Kestrova-Relay-Target-Device-ID";
  static constexpr std::string_view modeHeader = "X-Kestrova-Relay-Mode";
  static constexpr std::string_view modeHeaderValue = "encrypted-pass-through";
  static constexpr std::string_view originPathHeader = "X-Kestrova-Relay-Origin-Path";
  static constexpr std::string_view relayedBytesHeader = "X-Kestrova-Relay-Relayed-Bytes";
  static constexpr std::string_view byteLimitHeader = "X-Kestrova-Relay-Byte-Limit";

  std::string relayBaseURL;
  std::string tunnelID;
  DeviceID targetDeviceID;
  std::optional<std::string> relayAccessToken;  // secret
  std::int64_t protocolVersion = 1;

  friend bool operator==(const DirectRelayEndpointConfig&, const DirectRelayEndpointConfig&) = default;

  // The protocol 1 form of `originPathWithQuery` (unencoded): the relay base URL's parts with the
  // path "/" and the non-empty ones of the base path (trimmed of "/"), "kestrova-relay/v1/tunnels",
  // the encoded tunnel and percentEncodedPathPreservingSlashes of the origin, joined by "/"; the
  // base URL's query is kept. Nothing for a base URL without scheme or host, whatever the version.
  std::optional<URLComponents> relayV1URLComponents(std::string_view originPathWithQuery) const;
  // The base URL's parts with the origin path set: "/" and the non-empty ones of the base path
  // (trimmed of "/"), "v2/tunnels", the encoded tunnel, "origin" and `encodedOriginPath` (trimmed of
  // "/"), joined by "/"; the query when not empty. Nothing below protocol version 2 or for a base
  // URL without scheme or host.
  std::optional<URLComponents> relayV2URLComponents(std::string_view encodedOriginPath,
                                                    const std::optional<std::string>& query) const;
  // The URL of `originPath` (unencoded; each segment between "/" is encoded, "%" included) with an
  // already encoded query, or nothing.
  std::optional<std::string> relayV2OriginURL(std::string_view originPath,
                                              const std::optional<std::string>& query = std::nullopt) const;
  // The tunnel's status URL, the base URL's query dropped; nothing below protocol version 2 or for a
  // base URL without scheme or host.
  std::optional<std::string> relayV2StatusURL() const;

  // The tunnel identifier as one path segment: everything but ASCII letters, digits, "-._~" and ":"
  // encoded ("%" too).
  static std::string encodedTunnelID(std::string_view tunnelID);
  // `path` trimmed of "/", each segment between "/" (empty ones kept) encoded as encodedTunnelID
  // encodes, joined by "/"; no leading "/".
  static std::string percentEncodedPathPreservingSlashes(std::string_view path);
};

// Keys equal the field names. "relayAccessToken" is written only when present and may be missing;
// a missing "protocolVersion" reads as 1. Reading does not refuse an empty tunnel identifier.
JsonValue encodeJson(const DirectRelayEndpointConfig& config, const JsonFormat& format);
DirectRelayEndpointConfig decodeJson(const JsonReader& reader, JsonTag<DirectRelayEndpointConfig>);

}  // namespace kestrova
