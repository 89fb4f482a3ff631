/*
 * Builds, checks, writes and reads the pairing document. Construction and decoding take the field
 * values without applying the pairing rules, so a decoded document has to go through validate()
 * before its type or keys are relied on, while encodedJSONString() makes that call itself. Writing
 * goes through encodeJson under the settings of jsonFormat(), and decodeJson reads the same keys
 * back. A broken pairing rule throws DirectPairingPayloadError; a wrong JSON shape is reported
 * through the reader.
 */
#include "core/pairing/DirectPairingPayload.h"

#include "core/pairing/DirectPairingPayloadError.h"
#include "core/pairing/StrictPlatformKind.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectMacIdentity.h"
#include "platform/encoding/Base64.h"
#include "platform/json/JsonWriter.h"
#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {

// The schema version and type come last among the parameters because they have defaults, while the
// initializers follow the order of the members, which is the order C++ runs them in.
DirectPairingPayload::DirectPairingPayload(DeviceID deviceID_, std::string displayName_, PlatformKind platform_,
                                           std::string publicKeyBase64_,
                                           std::optional<std::string> agreementPublicKeyBase64_,
                                           std::optional<std::string> macIdentityPublicKeyBase64_,
                                           std::optional<DirectTransportSessionID> encryptedSessionID_,
                                           std::optional<DeviceID> macDeviceID_, Date createdAt_,
                                           std::int64_t schemaVersion_, std::string type_)
    : schemaVersion(schemaVersion_),
      type(std::move(type_)),
      deviceID(std::move(deviceID_)),
      displayName(std::move(displayName_)),
      platform(platform_),
      publicKeyBase64(std::move(publicKeyBase64_)),
      agreementPublicKeyBase64(std::move(agreementPublicKeyBase64_)),
      macIdentityPublicKeyBase64(std::move(macIdentityPublicKeyBase64_)),
      encryptedSessionID(std::move(encryptedSessionID_)),
      macDeviceID(std::move(macDeviceID_)),
      createdAt(createdAt_) {}

void DirectPairingPayload::validate() const {
  // Version and type are tested before the other fields, so a document of another format is
  // refused as such: version 2 with a blank device ID reports the version.
  if (schemaVersion != currentSchemaVersion) throw DirectPairingPayloadError::unsupportedSchemaVersion(schemaVersion);
  if (type != currentType) throw DirectPairingPayloadError::unsupportedType(type);
  if (WhitespaceText::isBlank(deviceID.rawValue())) throw DirectPairingPayloadError::missingDeviceID();
  // The public key is decoded as it stands: white space around it is refused, unlike the two
  // optional keys below, which are trimmed first.
  if (WhitespaceText::isBlank(publicKeyBase64) || !Base64::decode(publicKeyBase64)) throw DirectPairingPayloadError::invalidPublicKeyBase64();
  if (agreementPublicKeyBase64) {
    const auto agreementKey = Base64::decode(WhitespaceText::trimmed(*agreementPublicKeyBase64));
    // The result is tested before it is dereferenced; text that does not decode and bytes that are
    // no key give the same error.
    if (!agreementKey || !DirectDeviceRegistry::isValidAgreementPublicKey(*agreementKey)) {
      throw DirectPairingPayloadError::invalidAgreementPublicKey();
    }
    // The decoded bytes are compared, not the texts, so white space around the agreement key
    // cannot hide a match. agreementKey holds a value by now, so equality cannot come from two
    // failed decodes.
    if (platform != PlatformKind::mac && Base64::decode(WhitespaceText::trimmed(publicKeyBase64)) == agreementKey) {
      throw DirectPairingPayloadError::agreementKeyMatchesSigningKey();
    }
  }
  if (macIdentityPublicKeyBase64) {
    const auto identityKey = Base64::decode(WhitespaceText::trimmed(*macIdentityPublicKeyBase64));
    if (!identityKey || !DirectMacIdentity::isValidPublicKey(*identityKey)) throw DirectPairingPayloadError::invalidMacIdentityPublicKey();
  }
}

JsonFormat DirectPairingPayload::jsonFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  // With sorted keys the text does not depend on the order of the add calls in encodeJson.
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

std::string DirectPairingPayload::encodedJSONString() const {
  validate();
  const JsonFormat format = jsonFormat();
  std::string text = JsonWriter::write(encodeJson(*this, format), format);
  // validate() does not look at displayName, so the finished text is checked as a whole before it
  // is handed out.
  if (!UnicodeText::isWellFormedUtf8(text)) throw DirectPairingPayloadError::encodingFailed();
  return text;
}

// The key names must stay the same as those in decodeJson. An absent optional writes no key, which
// decodeIfPresent reads back as absent.
JsonValue encodeJson(const DirectPairingPayload& payload, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("schemaVersion", payload.schemaVersion)
      .add("type", payload.type)
      .add("deviceID", payload.deviceID)
      .add("displayName", payload.displayName)
      .add("platform", payload.platform)
      .add("publicKeyBase64", payload.publicKeyBase64)
      .addIfPresent("agreementPublicKeyBase64", payload.agreementPublicKeyBase64)
      .addIfPresent("macIdentityPublicKeyBase64", payload.macIdentityPublicKeyBase64)
      .addIfPresent("encryptedSessionID", payload.encryptedSessionID)
      .addIfPresent("macDeviceID", payload.macDeviceID)
      .add("createdAt", payload.createdAt)
      .build();
}

DirectPairingPayload decodeJson(const JsonReader& reader, JsonTag<DirectPairingPayload>) {
  // Each field has its own statement because C++ leaves the evaluation order of function arguments
  // open; this way the first bad field in this order is the one reported.
  const auto schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  auto type = reader.decode<std::string>("type");
  auto deviceID = reader.decode<DeviceID>("deviceID");
  auto displayName = reader.decode<std::string>("displayName");
  const PlatformKind platform = decodeStrictPlatformKind(reader["platform"]);
  auto publicKey = reader.decode<std::string>("publicKeyBase64");
  auto agreementKey = reader.decodeIfPresent<std::string>("agreementPublicKeyBase64");
  auto identityKey = reader.decodeIfPresent<std::string>("macIdentityPublicKeyBase64");
  auto sessionID = reader.decodeIfPresent<DirectTransportSessionID>("encryptedSessionID");
  auto macDeviceID = reader.decodeIfPresent<DeviceID>("macDeviceID");
  const Date createdAt = reader.decode<Date>("createdAt");
  // The received version and type are passed explicitly; left out, the constructor's defaults
  // would replace them and validate() would accept a document of another version.
  return DirectPairingPayload(std::move(deviceID), std::move(displayName), platform, std::move(publicKey),
                              std::move(agreementKey), std::move(identityKey), std::move(sessionID),
                              std::move(macDeviceID), createdAt, schemaVersion, std::move(type));
}

}  // namespace kestrova
