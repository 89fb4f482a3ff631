/*
 * Builds relay URLs from a configured base URL and converts the configuration to and from JSON.
 * Each builder parses the base, encodes the tunnel identifier as a single segment and joins the
 * path parts, giving nothing when the base is unusable. The protocol 2 builders share relayBase()
 * as their gate, while protocol 1 does its own parsing because it ignores the version and keeps
 * the base's query.
 */
#include "phone/lan/DirectRelayEndpointConfig.h"

#include <vector>

#include "core/relay/DirectRelayURLPath.h"

namespace kestrova {
namespace {

// The common start of the protocol 2 URLs. Query and fragment are cleared here, so a base ending
// in "/r?x=1#f" contributes only the path "/r", and a query in the result can only come from the
// caller.
std::optional<URLComponents> relayBase(const DirectRelayEndpointConfig& config) {
  if (config.protocolVersion < 2) return std::nullopt;
  auto components = URLComponents::parse(config.relayBaseURL);
  if (!components || components->scheme.empty() || !components->host || components->host->empty()) return std::nullopt;
  components->percentEncodedQuery.reset();
  components->percentEncodedFragment.reset();
  return components;
}

}  // namespace

std::string DirectRelayEndpointConfig::encodedTunnelID(std::string_view tunnelID) {
  // "%" is encoded too: a tunnel identifier is plain text, and a bare "%" would make no URL.
  return URLComponents::percentEncoded(tunnelID, ":");
}

// "/a b//c/" is trimmed to "a b//c", cut into "a b", an empty segment and "c", and comes out as
// "a%20b//c". The loop body runs at least once, so an empty path gives an empty string.
std::string DirectRelayEndpointConfig::percentEncodedPathPreservingSlashes(std::string_view path) {
  std::string encoded;
  std::string_view rest = DirectRelayURLPath::trimmedSlashes(path);
  for (bool first = true;; first = false) {
    const auto slash = rest.find('/');
    if (!first) encoded += "/";
    encoded += encodedTunnelID(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return encoded;
}

// With the base path "/r/", tunnel "t1" and origin "/api/x?a=1", the path becomes
// "/r/kestrova-relay/v1/tunnels/t1/api/x%3Fa%3D1".
std::optional<URLComponents> DirectRelayEndpointConfig::relayV1URLComponents(std::string_view originPathWithQuery) const {
  auto components = URLComponents::parse(relayBaseURL);
  if (!components || components->scheme.empty() || !components->host || components->host->empty()) return std::nullopt;
  const std::string tunnel = encodedTunnelID(tunnelID);
  const std::string origin = percentEncodedPathPreservingSlashes(originPathWithQuery);
  const std::string basePath = components->percentEncodedPath;
  components->percentEncodedPath = DirectRelayURLPath::joined(
      {DirectRelayURLPath::trimmedSlashes(basePath), "kestrova-relay/v1/tunnels", tunnel, origin});
  return components;
}

// The origin path must arrive encoded, since it is not encoded again: base path "/r/", tunnel "t1"
// and origin "/a%20b" give "/r/v2/tunnels/t1/origin/a%20b". An empty origin path ends the URL at
// "origin".
std::optional<URLComponents> DirectRelayEndpointConfig::relayV2URLComponents(
    std::string_view encodedOriginPath, const std::optional<std::string>& query) const {
  auto components = relayBase(*this);
  if (!components) return std::nullopt;
  const std::string tunnel = encodedTunnelID(tunnelID);
  const std::string basePath = components->percentEncodedPath;
  components->percentEncodedPath =
      DirectRelayURLPath::joined({DirectRelayURLPath::trimmedSlashes(basePath), "v2/tunnels", tunnel, "origin",
                                  DirectRelayURLPath::trimmedSlashes(encodedOriginPath)});
  if (query && !query->empty()) components->percentEncodedQuery = *query;
  return components;
}

std::optional<std::string> DirectRelayEndpointConfig::relayV2OriginURL(std::string_view originPath,
                                                                       const std::optional<std::string>& query) const {
  // A "?" inside originPath is encoded as part of the path, so a query has to come through its own
  // parameter.
  const auto components = relayV2URLComponents(percentEncodedPathPreservingSlashes(originPath), query);
  if (!components) return std::nullopt;
  return components->string();
}

std::optional<std::string> DirectRelayEndpointConfig::relayV2StatusURL() const {
  auto components = relayBase(*this);
  if (!components) return std::nullopt;
  const std::string tunnel = encodedTunnelID(tunnelID);
  const std::string basePath = components->percentEncodedPath;
  components->percentEncodedPath =
      DirectRelayURLPath::joined({DirectRelayURLPath::trimmedSlashes(basePath), "v2/tunnels", tunnel, "status"});
  return components->string();
}

// The result contains the access token when there is one, so it needs the same care as the secret
// itself.
JsonValue encodeJson(const DirectRelayEndpointConfig& config, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("relayBaseURL", config.relayBaseURL)
      .add("tunnelID", config.tunnelID)
      .add("targetDeviceID", config.targetDeviceID)
      .addIfPresent("relayAccessToken", config.relayAccessToken)
      .add("protocolVersion", config.protocolVersion)
      .build();
}

DirectRelayEndpointConfig decodeJson(const JsonReader& reader, JsonTag<DirectRelayEndpointConfig>) {
  // The values are matched to the fields by position. The first two are both strings, so swapping
  // them here or in the struct would still compile. A missing version becomes 1, for which the
  // protocol 2 builders return nothing.
  return {reader.decode<std::string>("relayBaseURL"), reader.decode<std::string>("tunnelID"),
          reader.decode<DeviceID>("targetDeviceID"), reader.decodeIfPresent<std::string>("relayAccessToken"),
          reader.decodeIfPresent<std::int64_t>("protocolVersion").value_or(1)};
}

}  // namespace kestrova
