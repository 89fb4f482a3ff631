#pragma once

#include <optional>
#include <string>
#include <vector>

#include "phone/lan/DirectLanServerTrustPolicyError.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// Which server certificate a phone trusts for one Mac: the SHA-256 of the leaf certificate's DER
// form. The Mac's certificate is self-signed, so the pin is the whole trust decision: no chain,
// name, validity or revocation check is ever made beside it.
//
// The pin is kept as configured and normalised on each use (ends trimmed of white space, every ":"
// and " " removed, lower-cased), so "AB:CD:..." and "abcd..." pin the same certificate, although
// the two policies are not equal.
struct DirectLanServerTrustPolicy {
  std::optional<std::string> pinnedCertificateSHA256Hex;

  friend bool operator==(const DirectLanServerTrustPolicy&, const DirectLanServerTrustPolicy&) = default;

  // Nothing when there is no pin or nothing is left after normalising (a pin of only colons).
  std::optional<std::string> normalizedPinnedCertificateSHA256Hex() const;
  bool requiresPinnedCertificate() const { return normalizedPinnedCertificateSHA256Hex().has_value(); }

  // Throws DirectLanServerTrustPolicyError(invalidPinnedCertificateSHA256Hex) with the pin as
  // configured when a normalised pin is not 64 hex digits. No pin is valid.
  void validate() const;

  // Lower-case hex, 64 digits.
  static std::string sha256Hex(ByteView bytes);

  // Whether the DER bytes hash to the pin; false without a pin. Throws as validate() does.
  bool matches(ByteView certificateDERData) const;

  // The peer's chain is given leaf first, each certificate in DER form; only the leaf is compared,
  // so a pinned intermediate or root never admits a different leaf. False for an empty chain or
  // without a pin; throws as validate() does.
  static std::optional<ByteView> leafCertificate(const std::vector<Bytes>& chainDER);
  bool matchesLeafCertificate(const std::vector<Bytes>& chainDER) const;

  // The verification step of a pinned TLS connection: matchesLeafCertificate, an invalid pin
  // counting as a refusal. Never throws.
  bool acceptsPeer(const std::vector<Bytes>& chainDER) const noexcept;
};

// One key, "pinnedCertificateSHA256Hex", written only when present; reading checks nothing, so an
// invalid pin survives until validate() or the first comparison.
JsonValue encodeJson(const DirectLanServerTrustPolicy& policy, const JsonFormat& format);
DirectLanServerTrustPolicy decodeJson(const JsonReader& reader, JsonTag<DirectLanServerTrustPolicy>);

}  // namespace kestrova
