#pragma once

#include <string_view>

namespace kestrova {

// The keys of one paired computer's settings in the app group's defaults (before any scope
// prefix), as the pairing client writes them and the phone's configuration reader reads them.
struct DirectLanAppGroupConfigKeys {
  static constexpr std::string_view defaultAppGroupIdentifier = "group.com.norrit.tovrel";

  static constexpr std::string_view endpointURL = "directLanEndpointURL";
  // A bearer token of old single-computer set-ups; a sealed pairing never keeps one.
  static constexpr std::string_view bearerToken = "directLanBearerToken";
  static constexpr std::string_view encryptedTransportEnabled = "directLanEncryptedTransportEnabled";
  static constexpr std::string_view serverCertificateSHA256Pin = "directLanServerCertificateSHA256Pin";
  static constexpr std::string_view encryptedSessionID = "directLanEncryptedSessionID";
  static constexpr std::string_view macDeviceID = "directLanMacDeviceID";
  static constexpr std::string_view macPublicKey = "directLanMacPublicKey";
  static constexpr std::string_view macIdentityPublicKey = "directLanMacIdentityPublicKey";
  static constexpr std::string_view clientDeviceID = "directLanClientDeviceID";
  static constexpr std::string_view endpointCandidates = "directLanEndpointCandidates";
  static constexpr std::string_view pairedMacDisplayName = "directLanPairedMacDisplayName";
};

}  // namespace kestrova
