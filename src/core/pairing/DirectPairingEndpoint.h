#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records/WireEnum.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// Where an address of this machine can be reached from: its local network or outside it.
// In JSON "lan" or "public"; in the invitation's binary form 1 or 2.
enum class DirectPairingEndpointKind { lan, publicInternet };

template <>
struct WireEnumTraits<DirectPairingEndpointKind> {
  static constexpr std::string_view name = "DirectPairingEndpointKind";
  static constexpr std::array<std::pair<DirectPairingEndpointKind, std::string_view>, 2> cases{{
      {DirectPairingEndpointKind::lan, "lan"},
      {DirectPairingEndpointKind::publicInternet, "public"},
  }};
};

std::uint8_t binaryCode(DirectPairingEndpointKind kind);
// 1 and 2 only; any other byte gives nothing.
std::optional<DirectPairingEndpointKind> endpointKindFromBinaryCode(std::uint8_t code);

// One address of this machine's HTTPS listener. `url` is the URL's absolute text; a value read from
// JSON always holds a URL (DirectPairingURL), a value built in code holds what it was given.
struct DirectPairingEndpoint {
  DirectPairingEndpointKind kind = DirectPairingEndpointKind::lan;
  std::string url;

  friend bool operator==(const DirectPairingEndpoint&, const DirectPairingEndpoint&) = default;

  // Every lan endpoint in input order, then every public one in input order; nothing dropped.
  static std::vector<DirectPairingEndpoint> ordered(const std::vector<DirectPairingEndpoint>& endpoints);

  // The phone's addresses to try for one Mac: the stored endpoints whose URL has an "http" or
  // "https" scheme (any letter case) and a non-empty host, in stored order, with a lan endpoint for
  // `primary` in front unless one of them has exactly that URL text. With none kept, [lan primary].
  // Does not reorder by kind.
  static std::vector<DirectPairingEndpoint> candidates(const std::string& primary,
                                                       const std::vector<DirectPairingEndpoint>& stored);

  // The stored list form: a JSON array of endpoint objects. No bytes, or bytes that are not such an
  // array, read as the empty list; encoding never fails for endpoints built from JSON or in code.
  static std::vector<DirectPairingEndpoint> decodeList(const std::optional<Bytes>& data);
  static std::optional<Bytes> encodeList(const std::vector<DirectPairingEndpoint>& endpoints);
};

// {"kind": "lan" | "public", "url": text}; both keys required. Decoding fails for another kind text
// and for a url that is not a URL.
JsonValue encodeJson(const DirectPairingEndpoint& endpoint, const JsonFormat& format);
DirectPairingEndpoint decodeJson(const JsonReader& reader, JsonTag<DirectPairingEndpoint>);

}  // namespace kestrova

template <>
struct std::hash<kestrova::DirectPairingEndpoint> {
  size_t operator()(const kestrova::DirectPairingEndpoint& endpoint) const noexcept {
    return std::hash<std::string>{}(endpoint.url) ^ static_cast<size_t>(endpoint.kind);
  }
};
