/*
 * Builds, checks and converts the record of one paired device. There are two ways in from an ID
 * text: make() refuses a blank ID but leaves the keys unchecked, while decodeJson() ends with
 * validate() and so returns only records whose ID and keys passed. The key checks themselves are
 * in DirectDeviceRegistry, which in turn relies on decoded records being validated already.
 */
#include "core/transport/DirectDeviceRecord.h"

#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectDeviceRegistryError.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {

// pendingUntil is not a parameter and starts absent, so a new record is a complete one until a
// caller sets it.
DirectDeviceRecord::DirectDeviceRecord(DeviceID deviceID_, std::string displayName_, PlatformKind platform_,
                                       Bytes publicKey_, std::optional<Bytes> agreementPublicKey_,
                                       std::optional<DirectTransportSessionID> transportSessionID_,
                                       std::optional<DeviceID> macDeviceID_, Date pairedAt_,
                                       std::optional<Date> lastSeenAt_, std::optional<Date> revokedAt_)
    : deviceID(std::move(deviceID_)),
      displayName(std::move(displayName_)),
      platform(platform_),
      publicKey(std::move(publicKey_)),
      agreementPublicKey(std::move(agreementPublicKey_)),
      transportSessionID(std::move(transportSessionID_)),
      macDeviceID(std::move(macDeviceID_)),
      pairedAt(pairedAt_),
      lastSeenAt(lastSeenAt_.value_or(pairedAt_)),
      revokedAt(revokedAt_) {}

// The blank check looks at the ID only, and the text goes into the record as given: " a " stays "
// a " with its spaces.
DirectDeviceRecord DirectDeviceRecord::make(const std::string& deviceID, std::string displayName,
                                            PlatformKind platform, Bytes publicKey,
                                            std::optional<Bytes> agreementPublicKey,
                                            std::optional<DirectTransportSessionID> transportSessionID,
                                            std::optional<DeviceID> macDeviceID, Date pairedAt,
                                            std::optional<Date> lastSeenAt, std::optional<Date> revokedAt) {
  if (WhitespaceText::isBlank(deviceID)) throw DirectDeviceRegistryError::invalidDeviceID();
  return DirectDeviceRecord(DeviceID(deviceID), std::move(displayName), platform, std::move(publicKey),
                            std::move(agreementPublicKey), std::move(transportSessionID), std::move(macDeviceID),
                            pairedAt, lastSeenAt, revokedAt);
}

// The agreement key is optional, so its absence passes; one that is present must be readable even
// though the signing key could stand in for it.
void DirectDeviceRecord::validate() const {
  if (WhitespaceText::isBlank(deviceID.rawValue())) throw DirectDeviceRegistryError::invalidDeviceID();
  if (!DirectDeviceRegistry::isValidSigningPublicKey(publicKey)) throw DirectDeviceRegistryError::invalidPublicKey();
  if (agreementPublicKey && !DirectDeviceRegistry::isValidAgreementPublicKey(*agreementPublicKey)) {
    throw DirectDeviceRegistryError::invalidAgreementPublicKey();
  }
}

// The ID and both keys are written as held, without a call to validate(); the registry validates
// its records before it encodes them.
JsonValue encodeJson(const DirectDeviceRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("deviceID", record.deviceID)
      .add("displayName", record.displayName)
      .add("platform", record.platform)
      .add("publicKey", record.publicKey)
      .addIfPresent("agreementPublicKey", record.agreementPublicKey)
      .addIfPresent("transportSessionID", record.transportSessionID)
      .addIfPresent("macDeviceID", record.macDeviceID)
      .add("pairedAt", record.pairedAt)
      .add("lastSeenAt", record.lastSeenAt)
      .addIfPresent("revokedAt", record.revokedAt)
      .addIfPresent("pendingUntil", record.pendingUntil)
      .build();
}

namespace {

// An empty text reads as absent, as pairings made before these fields existed wrote them.
std::optional<std::string> nonEmptyText(const JsonReader& reader, std::string_view key) {
  // Only a text of length zero is dropped. One made of spaces is kept and becomes an ID.
  auto text = reader.decodeIfPresent<std::string>(key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Reads the members first, then builds and validates the record. lastSeenAt is required here,
// although the constructor would accept its absence and use pairedAt.
DirectDeviceRecord decodeJson(const JsonReader& reader, JsonTag<DirectDeviceRecord>) {
  const auto deviceID = reader.decode<std::string>("deviceID");
  // Checked before the other members are read, so a blank ID is reported as such even when a later
  // member is malformed too.
  if (WhitespaceText::isBlank(deviceID)) throw DirectDeviceRegistryError::invalidDeviceID();
  auto displayName = reader.decode<std::string>("displayName");
  // A missing platform becomes unknown instead of failing the record, and with it the whole
  // registry file.
  const auto platformMember = reader.member("platform");
  const PlatformKind platform = platformMember ? platformMember->get<PlatformKind>() : PlatformKind::unknown;
  auto publicKey = reader.decode<Bytes>("publicKey");
  auto agreementPublicKey = reader.decodeIfPresent<Bytes>("agreementPublicKey");
  auto sessionText = nonEmptyText(reader, "transportSessionID");
  auto macText = nonEmptyText(reader, "macDeviceID");
  const auto pairedAt = reader.decode<Date>("pairedAt");
  const auto lastSeenAt = reader.decode<Date>("lastSeenAt");
  const auto revokedAt = reader.decodeIfPresent<Date>("revokedAt");

  // The IDs are built only from texts that survived nonEmptyText, so an empty text leaves no
  // session or Mac ID on the record.
  std::optional<DirectTransportSessionID> session;
  if (sessionText) session.emplace(std::move(*sessionText));
  std::optional<DeviceID> macDeviceID;
  if (macText) macDeviceID.emplace(std::move(*macText));
  DirectDeviceRecord record(DeviceID(deviceID), std::move(displayName), platform, std::move(publicKey),
                            std::move(agreementPublicKey), std::move(session), std::move(macDeviceID), pairedAt,
                            lastSeenAt, revokedAt);
  // Set separately because the constructor does not take it. Without this line a pending record
  // would come back from the file as a complete one and never lapse.
  record.pendingUntil = reader.decodeIfPresent<Date>("pendingUntil");
  // DirectDeviceRegistry::read() skips its own record checks on the strength of this call.
  record.validate();
  return record;
}

}  // namespace kestrova
