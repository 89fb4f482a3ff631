#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pairing/DirectPairRequest.h"
#include "core/records/Identifier.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The Mac's answer to an accepted pair request, signed with its identity key over
// canonicalResponse(): the response label, status, macDeviceID, macDisplayName, deviceID,
// sessionID, pairedAt in decimal and requestDigest, one a line, joined by "\n" with none at the
// end. type, macIdentityKeyID and signature are outside it.
struct DirectPairResponse {
  static constexpr std::string_view messageType = "kestrova-pair-response-v2";
  static constexpr std::string_view pairedStatus = "paired";

  std::string type;
  std::string status;
  std::string macDeviceID;
  std::string macDisplayName;
  std::string deviceID;
  std::string sessionID;
  std::int64_t pairedAt = 0;  // whole seconds since 1970
  std::string requestDigest;
  std::string macIdentityKeyID;
  std::string signature;

  friend bool operator==(const DirectPairResponse&, const DirectPairResponse&) = default;

  // The agent's signed answer for `request`: pairedAt truncated toward zero, requestDigest the
  // request's digest, macIdentityKeyID the key ID of the identity key's public half.
  static DirectPairResponse makeSigned(const DirectPairRequest& request, const DeviceID& macDeviceID,
                                   std::string_view macDisplayName, const DirectTransportSessionID& sessionID,
                                   Date pairedAt, const P256PrivateKey& macIdentityKey);

  std::string canonicalResponse() const;

  // The phone's check, first failure thrown as DirectPairingProtocolError: type and status
  // (unsupportedType with the answer's type); the signature by the invitation's identity key
  // (invalidMacSignature, also when the key bytes are no key); macDeviceID, deviceID and
  // requestDigest against the request (responseMismatch); a sessionID that is not blank
  // (invalidField). macIdentityKeyID is informative and not checked.
  void verify(const DirectPairRequest& request, ByteView macIdentityPublicKey) const;
};

// Every key required; pairedAt an integer.
JsonValue encodeJson(const DirectPairResponse& response, const JsonFormat& format);
DirectPairResponse decodeJson(const JsonReader& reader, JsonTag<DirectPairResponse>);

}  // namespace kestrova
