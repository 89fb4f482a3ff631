/*
 * Gives endpoint kinds their byte codes, sorts and filters endpoint lists, and converts endpoints
 * to and from JSON. Stored lists come back through decodeList, and candidates then turns such a
 * list into addresses to try. The list conversions report failure through their result, while
 * decoding a single endpoint raises an error.
 */
#include "core/pairing/DirectPairingEndpoint.h"

#include <algorithm>
#include <cctype>

#include "core/pairing/DirectPairingURL.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

bool isFetchable(const std::string& url) {
  const auto parsed = DirectPairingURL::parse(url);
  if (!parsed || !parsed->scheme || !parsed->host || parsed->host->empty()) return false;
  std::string scheme = *parsed->scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

}  // namespace

// Must stay the inverse of endpointKindFromBinaryCode; a further kind would be written as 2 until
// it gets a branch here.
std::uint8_t binaryCode(DirectPairingEndpointKind kind) { return kind == DirectPairingEndpointKind::lan ? 1 : 2; }

std::optional<DirectPairingEndpointKind> endpointKindFromBinaryCode(std::uint8_t code) {
  if (code == 1) return DirectPairingEndpointKind::lan;
  if (code == 2) return DirectPairingEndpointKind::publicInternet;
  return std::nullopt;
}

std::vector<DirectPairingEndpoint> DirectPairingEndpoint::ordered(const std::vector<DirectPairingEndpoint>& endpoints) {
  std::vector<DirectPairingEndpoint> result = endpoints;
  // The stable form keeps input order inside each group: public A, lan B, public C, lan D becomes
  // B, D, A, C.
  std::stable_partition(result.begin(), result.end(),
                        [](const DirectPairingEndpoint& endpoint) { return endpoint.kind == DirectPairingEndpointKind::lan; });
  return result;
}

std::vector<DirectPairingEndpoint> DirectPairingEndpoint::candidates(const std::string& primary,
                                                                     const std::vector<DirectPairingEndpoint>& stored) {
  std::vector<DirectPairingEndpoint> kept;
  for (const auto& endpoint : stored) {
    if (isFetchable(endpoint.url)) kept.push_back(endpoint);
  }
  // Compares exact text with the kept endpoints, so a URL differing by one trailing slash counts
  // as another address and primary is still added.
  const bool primaryKept = std::any_of(kept.begin(), kept.end(), [&](const auto& endpoint) { return endpoint.url == primary; });
  if (primaryKept) return kept;
  kept.insert(kept.begin(), DirectPairingEndpoint{DirectPairingEndpointKind::lan, primary});
  return kept;
}

std::vector<DirectPairingEndpoint> DirectPairingEndpoint::decodeList(const std::optional<Bytes>& data) {
  if (!data) return {};
  try {
    return Json::decode<std::vector<DirectPairingEndpoint>>(textOf(*data), JsonFormat{});
  } catch (const std::exception&) {
    // Unreadable bytes look the same to the caller as no list, and candidates then yields primary
    // alone.
    return {};
  }
}

std::optional<Bytes> DirectPairingEndpoint::encodeList(const std::vector<DirectPairingEndpoint>& endpoints) {
  try {
    return bytesOf(Json::encode(endpoints, JsonFormat{}));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

JsonValue encodeJson(const DirectPairingEndpoint& endpoint, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("kind", endpoint.kind).add("url", endpoint.url).build();
}

DirectPairingEndpoint decodeJson(const JsonReader& reader, JsonTag<DirectPairingEndpoint>) {
  DirectPairingEndpoint endpoint;
  endpoint.kind = reader.decode<DirectPairingEndpointKind>("kind");
  const JsonReader url = reader["url"];
  endpoint.url = url.get<std::string>();
  if (!DirectPairingURL::isURL(endpoint.url)) url.corrupted("Invalid URL string.");
  return endpoint;
}

}  // namespace kestrova
