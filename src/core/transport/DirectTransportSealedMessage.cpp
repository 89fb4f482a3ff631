/*
 * Builds sealed messages and converts them to and from JSON. The constructor takes the eight
 * required fields and insists that four of them are not empty, while the version, signature and
 * key ID are set afterwards. Because decoded JSON is outside input, decodeJson tests the same four
 * fields itself before it calls the constructor. A new required field therefore needs a change in
 * the constructor, in encodeJson and in decodeJson.
 */
#include "core/transport/DirectTransportSealedMessage.h"

#include "platform/diagnostics/Precondition.h"

namespace kestrova {

DirectTransportSealedMessage::DirectTransportSealedMessage(std::string algorithm_, DirectTransportSessionID sessionID_,
                                                           DeviceID senderDeviceID_, DeviceID recipientDeviceID_,
                                                           DirectTransportMessageContext context_,
                                                           Bytes senderEphemeralPublicKey_, Bytes salt_,
                                                           Bytes combinedSealedBox_)
    : algorithm(std::move(algorithm_)),
      sessionID(std::move(sessionID_)),
      senderDeviceID(std::move(senderDeviceID_)),
      recipientDeviceID(std::move(recipientDeviceID_)),
      context(std::move(context_)),
      senderEphemeralPublicKey(std::move(senderEphemeralPublicKey_)),
      salt(std::move(salt_)),
      combinedSealedBox(std::move(combinedSealedBox_)) {
  // The checks read the members, since the parameters with the trailing underscore have already
  // been moved from. A check on algorithm_ here would look at a moved-from string.
  KESTROVA_PRECONDITION(!algorithm.empty(), "a sealed message needs an algorithm");
  KESTROVA_PRECONDITION(!senderEphemeralPublicKey.empty(), "a sealed message needs an ephemeral key");
  KESTROVA_PRECONDITION(!salt.empty(), "a sealed message needs a salt");
  KESTROVA_PRECONDITION(!combinedSealedBox.empty(), "a sealed message needs a sealed box");
}

// The last three keys are written only when set, so a message that was never signed gives an
// object with eight keys. The key names must match those in decodeJson, or a message written here
// cannot be read back.
JsonValue encodeJson(const DirectTransportSealedMessage& message, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("algorithm", message.algorithm)
      .add("sessionID", message.sessionID)
      .add("senderDeviceID", message.senderDeviceID)
      .add("recipientDeviceID", message.recipientDeviceID)
      .add("context", message.context)
      .add("senderEphemeralPublicKey", message.senderEphemeralPublicKey)
      .add("salt", message.salt)
      .add("combinedSealedBox", message.combinedSealedBox)
      .addIfPresent("envelopeVersion", message.envelopeVersion)
      .addIfPresent("macSignature", message.macSignature)
      .addIfPresent("macIdentityKeyID", message.macIdentityKeyID)
      .build();
}

// Reads the fields before testing any for emptiness, so a later field that cannot be decoded is
// reported ahead of an earlier one that is merely empty.
DirectTransportSealedMessage decodeJson(const JsonReader& reader, JsonTag<DirectTransportSealedMessage>) {
  auto algorithm = reader.decode<std::string>("algorithm");
  auto sessionID = reader.decode<DirectTransportSessionID>("sessionID");
  auto senderDeviceID = reader.decode<DeviceID>("senderDeviceID");
  auto recipientDeviceID = reader.decode<DeviceID>("recipientDeviceID");
  auto context = reader.decode<DirectTransportMessageContext>("context");
  auto senderEphemeralPublicKey = reader.decode<Bytes>("senderEphemeralPublicKey");
  auto salt = reader.decode<Bytes>("salt");
  auto combinedSealedBox = reader.decode<Bytes>("combinedSealedBox");
  // These three may be absent and then stay unset. Whether a version and a signature are required
  // is decided later, in DirectTransportResponseAuth::verify.
  auto envelopeVersion = reader.decodeIfPresent<std::int64_t>("envelopeVersion");
  auto macSignature = reader.decodeIfPresent<Bytes>("macSignature");
  auto macIdentityKeyID = reader.decodeIfPresent<std::string>("macIdentityKeyID");
  // The constructor's preconditions are input errors here.
  for (const auto& [key, isEmpty] : {std::pair{"algorithm", algorithm.empty()},
                                     std::pair{"senderEphemeralPublicKey", senderEphemeralPublicKey.empty()},
                                     std::pair{"salt", salt.empty()},
                                     std::pair{"combinedSealedBox", combinedSealedBox.empty()}}) {
    // The error is raised on the reader of the field concerned, so it points to that key. The
    // list's order decides between several: with both salt and combinedSealedBox empty, salt is
    // reported.
    if (isEmpty) reader[key].corrupted(std::string(key) + " cannot be empty");
  }
  DirectTransportSealedMessage message(std::move(algorithm), std::move(sessionID), std::move(senderDeviceID),
                                       std::move(recipientDeviceID), std::move(context),
                                       std::move(senderEphemeralPublicKey), std::move(salt),
                                       std::move(combinedSealedBox));
  // Set after construction because the constructor has no parameters for them.
  message.envelopeVersion = envelopeVersion;
  message.macSignature = std::move(macSignature);
  message.macIdentityKeyID = std::move(macIdentityKeyID);
  return message;
}

}  // namespace kestrova
