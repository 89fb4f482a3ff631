#pragma once

#include <optional>
#include <string>

namespace kestrova {

// Which server certificate a phone trusts for one Mac: the SHA-256 of the leaf certificate's DER
// form as 64 lower-case hex digits. The pinned loader trusts nothing without a pin.
struct DirectLanServerTrustPolicy {
  std::optional<std::string> pinnedCertificateSHA256Hex;

  friend bool operator==(const DirectLanServerTrustPolicy&, const DirectLanServerTrustPolicy&) = default;
};

}  // namespace kestrova
