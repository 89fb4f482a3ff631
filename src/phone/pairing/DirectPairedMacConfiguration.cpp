/*
 * Turns the stored facts of one pairing into the forms other code uses: an endpoint configuration
 * for a connection, entries in the user defaults, and JSON in both directions. The private key is
 * no field of the record, so endpointConfig takes it as an argument and copies it into the result,
 * while store and the JSON functions never meet it. The struct is filled by position in
 * decodeJson, so its field order matters here.
 */
#include "phone/pairing/DirectPairedMacConfiguration.h"

#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "platform/encoding/Base64.h"

namespace kestrova {

DirectLanEndpointConfig DirectPairedMacConfiguration::endpointConfig(const std::string& baseURL,
                                                                     ByteView clientPrivateKeyRawRepresentation,
                                                                     const NetworkTransferPolicy& networkTransferPolicy) const {
  // Only emptiness is tested here; the bytes of a key that is not empty are passed on as they are.
  if (clientPrivateKeyRawRepresentation.empty()) {
    throw DirectLanSnapshotDownloaderError::invalidEncryptedTransportPrivateKey();
  }
  // Filled by position: the empty string stands where a bearer token would go and the final
  // nullopt where a relay would. The key view is copied into owned Bytes, so the result does not
  // depend on the caller's buffer staying alive.
  return DirectLanEndpointConfig{
      baseURL,
      "",
      networkTransferPolicy,
      DirectLanEncryptedTransportConfig(sessionID, clientDeviceID, macDeviceID,
                                        Bytes(clientPrivateKeyRawRepresentation.begin(),
                                              clientPrivateKeyRawRepresentation.end()),
                                        macAgreementPublicKey, macIdentityPublicKey),
      DirectLanServerTrustPolicy{tlsCertificateSHA256Hex},
      std::nullopt,
  };
}

void DirectPairedMacConfiguration::store(UserDefaults& defaults) const {
  using Keys = DirectLanAppGroupConfigKeys;
  defaults.setString(Keys::endpointURL, pairedEndpoint);
  // Removed rather than skipped, since a token left by an earlier set-up would otherwise stay
  // beside the new pairing's values.
  defaults.removeObject(Keys::bearerToken);
  defaults.setBool(Keys::encryptedTransportEnabled, true);
  defaults.setString(Keys::serverCertificateSHA256Pin, tlsCertificateSHA256Hex);
  defaults.setString(Keys::encryptedSessionID, sessionID.rawValue());
  defaults.setString(Keys::macDeviceID, macDeviceID.rawValue());
  // The defaults entry is a string, so the raw key bytes are written as Base64 text; the identity
  // key below is treated the same way.
  defaults.setString(Keys::macPublicKey, Base64::encode(macAgreementPublicKey));
  defaults.setString(Keys::macIdentityPublicKey, Base64::encode(macIdentityPublicKey));
  defaults.setString(Keys::clientDeviceID, clientDeviceID.rawValue());
  if (auto list = DirectPairingEndpoint::encodeList(endpoints)) {
    defaults.setData(Keys::endpointCandidates, std::move(*list));
  } else {
    // With no encoded list to write, the entry is deleted, so candidates of an earlier pairing
    // cannot remain next to the new endpoint URL.
    defaults.removeObject(Keys::endpointCandidates);
  }
  defaults.setString(Keys::pairedMacDisplayName, macDisplayName);
}

// The key names must stay the same as those in decodeJson, or a record written before a change can
// no longer be read.
JsonValue encodeJson(const DirectPairedMacConfiguration& configuration, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("macDeviceID", configuration.macDeviceID)
      .add("macDisplayName", configuration.macDisplayName)
      .add("endpoints", configuration.endpoints)
      .add("pairedEndpoint", configuration.pairedEndpoint)
      .add("tlsCertificateSHA256Hex", configuration.tlsCertificateSHA256Hex)
      .add("macAgreementPublicKey", configuration.macAgreementPublicKey)
      .add("macIdentityPublicKey", configuration.macIdentityPublicKey)
      .add("sessionID", configuration.sessionID)
      .add("clientDeviceID", configuration.clientDeviceID)
      .add("pairedAt", configuration.pairedAt)
      .build();
}

DirectPairedMacConfiguration decodeJson(const JsonReader& reader, JsonTag<DirectPairedMacConfiguration>) {
  // The values are matched to fields by position, not by key. Neighbouring fields share types (two
  // Bytes keys, several strings), so a swapped pair would still compile and silently exchange
  // them.
  return DirectPairedMacConfiguration{
      reader.decode<DeviceID>("macDeviceID"),
      reader.decode<std::string>("macDisplayName"),
      reader.decode<std::vector<DirectPairingEndpoint>>("endpoints"),
      reader.decode<std::string>("pairedEndpoint"),
      reader.decode<std::string>("tlsCertificateSHA256Hex"),
      reader.decode<Bytes>("macAgreementPublicKey"),
      reader.decode<Bytes>("macIdentityPublicKey"),
      reader.decode<DirectTransportSessionID>("sessionID"),
      reader.decode<DeviceID>("clientDeviceID"),
      reader.decode<Date>("pairedAt"),
  };
}

}  // namespace kestrova
