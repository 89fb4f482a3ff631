#pragma once

#include <string>
#include <vector>

#include "phone/lan/DirectLanEndpointConfig.h"
#include "phone/connectivity/NetworkTransferPolicy.h"
#include "core/pairing/DirectPairingEndpoint.h"
#include "core/records/Identifier.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// What a phone keeps of one pairing to talk to that Mac afterwards. Holds no secret of its own:
// the phone's private key stays in the key store and relay values in the relay credentials store.
struct DirectPairedMacConfiguration {
  DeviceID macDeviceID;
  std::string macDisplayName;
  std::vector<DirectPairingEndpoint> endpoints;  // lan endpoints first
  std::string pairedEndpoint;                    // the endpoint URL that answered
  std::string tlsCertificateSHA256Hex;           // 64 lower-case hex digits
  Bytes macAgreementPublicKey;
  Bytes macIdentityPublicKey;
  DirectTransportSessionID sessionID;
  DeviceID clientDeviceID;
  Date pairedAt;

  friend bool operator==(const DirectPairedMacConfiguration&, const DirectPairedMacConfiguration&) = default;

  // The sealed, pinned configuration for `baseURL`, with no bearer token and no relay. Throws
  // DirectLanSnapshotDownloaderError::invalidEncryptedTransportPrivateKey for an empty key.
  DirectLanEndpointConfig endpointConfig(const std::string& baseURL, ByteView clientPrivateKeyRawRepresentation,
                                         const NetworkTransferPolicy& networkTransferPolicy) const;

  // Writes the "directLan" keys the configuration reader reads (DirectLanAppGroupConfigKeys),
  // removes any old bearer token, and stores neither pairedAt, the private key nor relay values.
  void store(UserDefaults& defaults) const;
};

// One key per field, named as the field, all required; dates and bytes as the format says.
JsonValue encodeJson(const DirectPairedMacConfiguration& configuration, const JsonFormat& format);
DirectPairedMacConfiguration decodeJson(const JsonReader& reader, JsonTag<DirectPairedMacConfiguration>);

}  // namespace kestrova
