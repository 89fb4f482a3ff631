/*
 * Converts the wrapped key envelope to and from its JSON object. The two functions must agree on
 * the seven key names, since an envelope written under one name and read under another fails to
 * decode. Neither judges the content: algorithm, identifiers and key bytes are checked when the
 * envelope is opened.
 */
#include "core/transport/WrappedRootContentKeyEnvelope.h"

namespace kestrova {

JsonValue encodeJson(const WrappedRootContentKeyEnvelope& envelope, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("algorithm", envelope.algorithm)
      .add("keyEnvelopeID", envelope.keyEnvelopeID)
      .add("rootID", envelope.rootID)
      .add("recipientDeviceID", envelope.recipientDeviceID)
      .add("ephemeralPublicKey", envelope.ephemeralPublicKey)
      .add("salt", envelope.salt)
      .add("sealedRootContentKey", envelope.sealedRootContentKey)
      .build();
}

WrappedRootContentKeyEnvelope decodeJson(const JsonReader& reader, JsonTag<WrappedRootContentKeyEnvelope>) {
  auto algorithm = reader.decode<std::string>("algorithm");
  auto keyEnvelopeID = reader.decode<KeyEnvelopeID>("keyEnvelopeID");
  auto rootID = reader.decode<RootID>("rootID");
  auto recipientDeviceID = reader.decode<DeviceID>("recipientDeviceID");
  auto ephemeralPublicKey = reader.decode<Bytes>("ephemeralPublicKey");
  auto salt = reader.decode<Bytes>("salt");
  auto sealedRootContentKey = reader.decode<Bytes>("sealedRootContentKey");
  // The values are matched to fields by position. The last three are all Bytes, so a changed order
  // here or in the struct would compile and silently mix them up.
  return WrappedRootContentKeyEnvelope{std::move(algorithm),          std::move(keyEnvelopeID), std::move(rootID),
                                       std::move(recipientDeviceID),  std::move(ephemeralPublicKey),
                                       std::move(salt),               std::move(sealedRootContentKey)};
}

}  // namespace kestrova
