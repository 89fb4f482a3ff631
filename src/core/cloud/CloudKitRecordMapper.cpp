/*
 * Translates sync records to cloud payloads and back. Writing goes through PayloadBuilder, which
 * collects named fields and derives the record name; reading goes through PayloadReader, which
 * checks the record type first and then the presence, kind and range of each field it is asked
 * for. The two directions are not equally strict: writing copies values without range checks,
 * while reading throws CloudKitRecordMappingError for values outside the rules. A field must be
 * written and read with the same kind, so a change to one side needs the matching change to the
 * other.
 */
#include "core/cloud/CloudKitRecordMapper.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

using RecordType = CloudKitSchema::RecordType;
using Field = CloudKitSchema::Field;
using Value = CloudRecordFieldValue;

// Collects the fields through chained calls, each returning the same builder. The chain starts on
// a temporary, which lives until build has returned its payload by value.
class PayloadBuilder {
 public:
  // A second call with the same name replaces the earlier value instead of adding another or
  // failing.
  PayloadBuilder& set(std::string_view name, Value value) {
    fields_.insert_or_assign(std::string(name), std::move(value));
    return *this;
  }
  PayloadBuilder& text(std::string_view name, std::string value) { return set(name, Value::string(std::move(value))); }
  template <class Tag>
  PayloadBuilder& identifier(std::string_view name, const Identifier<Tag>& value) {
    return text(name, value.rawValue());
  }
  // An absent value is written as an explicit null, not left out. PayloadReader depends on this:
  // it reads null as "no value" but treats a field that isn't there as an error.
  template <class Tag>
  PayloadBuilder& optionalIdentifier(std::string_view name, const std::optional<Identifier<Tag>>& value) {
    return value ? identifier(name, *value) : set(name, Value::null());
  }
  PayloadBuilder& optionalText(std::string_view name, const std::optional<std::string>& value) {
    return value ? text(name, *value) : set(name, Value::null());
  }
  template <WireEnumeration E>
  PayloadBuilder& enumeration(std::string_view name, E value) {
    return text(name, std::string(rawValue(value)));
  }
  PayloadBuilder& int64(std::string_view name, std::int64_t value) { return set(name, Value::int64(value)); }
  PayloadBuilder& generation(std::string_view name, SyncGeneration value) { return int64(name, value.value); }
  // A separate kind from int64, although both take a 64-bit number. Fields written here are read
  // back with the reader's int_, and those written with int64 are read with int64.
  PayloadBuilder& int_(std::string_view name, std::int64_t value) { return set(name, Value::int_(value)); }
  PayloadBuilder& data(std::string_view name, const Bytes& value) { return set(name, Value::data(value)); }
  PayloadBuilder& date(std::string_view name, Date value) { return set(name, Value::date(value)); }
  // Hands over the path of the file rather than its bytes, so the builder never loads the content
  // itself.
  PayloadBuilder& assetFile(std::string_view name, const std::filesystem::path& file) {
    return set(name, Value::assetFile(file));
  }
  PayloadBuilder& optionalDate(std::string_view name, const std::optional<Date>& value) {
    return value ? date(name, *value) : set(name, Value::null());
  }

  // Moves the fields out, so a builder is good for one payload only. The components must identify
  // the record uniquely within its type, since saving under an existing name overwrites that
  // record.
  CloudRecordPayload build(RecordType type, const std::vector<std::string>& components) {
    return CloudRecordPayload(type, CloudKitSchema::recordName(type, components), std::move(fields_));
  }

 private:
  CloudRecordPayload::Fields fields_;
};

// Reads the fields of one payload, checking the kind and the record's rules of each value.
class PayloadReader {
 public:
  // Checking the type here means that no field is read from a payload of the wrong type. The
  // payload is kept by reference and must outlive the reader.
  PayloadReader(const CloudRecordPayload& payload, RecordType expected) : payload_(payload) {
    if (payload.recordType != expected) throw CloudKitRecordMappingError::wrongRecordType(expected, payload.recordType);
  }

  std::string text(std::string_view name) const {
    const auto* value = member(name).stringValue();
    if (value == nullptr) throw CloudKitRecordMappingError::wrongFieldType(std::string(name));
    return *value;
  }
  // Separates two failures: a value that isn't a string gives wrongFieldType, while an empty
  // string gives invalidFieldValue.
  std::string nonEmptyText(std::string_view name) const {
    std::string value = text(name);
    if (value.empty()) throw CloudKitRecordMappingError::invalidFieldValue(std::string(name));
    return value;
  }
  // Null gives no value, but a missing field still throws from member. An empty string is returned
  // as an empty string, not as "no value".
  std::optional<std::string> optionalText(std::string_view name) const {
    if (member(name).kind() == Value::Kind::null) return std::nullopt;
    return text(name);
  }
  template <class Tag>
  Identifier<Tag> identifier(std::string_view name) const {
    return Identifier<Tag>(nonEmptyText(name));
  }
  // Stricter than optionalText: null gives no value, while an empty string throws, because
  // identifier goes through nonEmptyText.
  template <class Tag>
  std::optional<Identifier<Tag>> optionalIdentifier(std::string_view name) const {
    if (member(name).kind() == Value::Kind::null) return std::nullopt;
    return identifier<Tag>(name);
  }
  template <WireEnumeration E>
  E enumeration(std::string_view name) const {
    // A string that names no known case is reported as wrongFieldType, just like a value that
    // isn't a string. An enumeration value added by a newer writer therefore makes the whole
    // record unreadable here.
    const auto value = fromRawValue<E>(text(name));
    if (!value) throw CloudKitRecordMappingError::wrongFieldType(std::string(name));
    return *value;
  }
  std::int64_t int64(std::string_view name) const {
    const auto value = member(name).int64Value();
    if (!value) throw CloudKitRecordMappingError::wrongFieldType(std::string(name));
    return *value;
  }
  std::int64_t nonNegativeInt64(std::string_view name) const { return atLeast(name, int64(name), 0); }
  // Generations share the rule of other counters: 0 is accepted, and -1 throws invalidFieldValue.
  SyncGeneration generation(std::string_view name) const { return SyncGeneration(nonNegativeInt64(name)); }
  std::int64_t int_(std::string_view name) const {
    const auto value = member(name).intValue();
    if (!value) throw CloudKitRecordMappingError::wrongFieldType(std::string(name));
    return *value;
  }
  // Returns a copy, and accepts empty data. Fields that must hold something use nonEmptyData.
  Bytes data(std::string_view name) const {
    const auto* value = member(name).dataValue();
    if (value == nullptr) throw CloudKitRecordMappingError::wrongFieldType(std::string(name));
    return *value;
  }
  Bytes nonEmptyData(std::string_view name) const {
    Bytes value = data(name);
    if (value.empty()) throw CloudKitRecordMappingError::invalidFieldValue(std::string(name));
    return value;
  }
  Date date(std::string_view name) const {
    const auto value = member(name).dateValue();
    if (!value) throw CloudKitRecordMappingError::wrongFieldType(std::string(name));
    return *value;
  }
  std::optional<Date> optionalDate(std::string_view name) const {
    if (member(name).kind() == Value::Kind::null) return std::nullopt;
    return date(name);
  }

  // The bound is inclusive: with a minimum of 1, the value 1 passes and 0 throws. It is static and
  // takes the value already read, so the minimum can come from another field, as the range end in
  // blob and the new generation in operation do.
  static std::int64_t atLeast(std::string_view name, std::int64_t value, std::int64_t minimum) {
    if (value < minimum) throw CloudKitRecordMappingError::invalidFieldValue(std::string(name));
    return value;
  }

 private:
  // Every read goes through here, so a missing field gives missingField before its kind is looked
  // at. The reference points into the payload.
  const Value& member(std::string_view name) const {
    const auto* value = payload_.field(name);
    if (value == nullptr) throw CloudKitRecordMappingError::missingField(std::string(name));
    return *value;
  }

  const CloudRecordPayload& payload_;
};

}  // namespace

// The device identifier is both a field and the record name's only component, so saving a device
// again replaces its record.
CloudRecordPayload CloudKitRecordMapper::payload(const DeviceRecord& record) const {
  return PayloadBuilder()
      .identifier(Field::deviceID, record.deviceID)
      .enumeration(Field::platform, record.platform)
      .data(Field::publicKey, record.publicKey)
      .date(Field::lastSeenAt, record.lastSeenAt)
      .text(Field::trustState, record.trustState)
      .build(RecordType::device, {record.deviceID.rawValue()});
}

CloudRecordPayload CloudKitRecordMapper::payload(const RootRecord& record) const {
  return PayloadBuilder()
      .identifier(Field::rootID, record.rootID)
      .text(Field::displayName, record.displayName)
      .identifier(Field::ownerDeviceID, record.ownerDeviceID)
      .date(Field::createdAt, record.createdAt)
      .text(Field::policy, record.policy)
      .build(RecordType::root, {record.rootID.rawValue()});
}

// The normalized name is computed from the name at each save rather than taken from the record.
// The item reader ignores it and restores only the name itself, so the two can't disagree after a
// download.
CloudRecordPayload CloudKitRecordMapper::payload(const ItemRecord& record) const {
  return PayloadBuilder()
      .identifier(Field::itemID, record.itemID)
      .identifier(Field::rootID, record.rootID)
      .text(Field::name, record.name)
      .text(Field::normalizedName, UnicodeText::lowercased(record.name))
      .enumeration(Field::kind, record.kind)
      .generation(Field::generation, record.generation)
      .generation(Field::contentVersion, record.contentVersion)
      .int64(Field::size, record.size)
      .date(Field::modifiedAt, record.modifiedAt)
      .generation(Field::baseVersion, record.baseVersion)
      .identifier(Field::deviceLastWriter, record.deviceLastWriter)
      .enumeration(Field::syncState, record.syncState)
      .optionalIdentifier(Field::parentID, record.parentID)
      .optionalText(Field::contentHash, record.contentHash)
      .optionalDate(Field::deletedAt, record.deletedAt)
      .build(RecordType::item, {record.itemID.rawValue()});
}

// The chunk index is part of the record name, so chunks 0 and 1 of one blob identifier become two
// records instead of overwriting each other.
CloudRecordPayload CloudKitRecordMapper::payload(const BlobRecord& record) const {
  return PayloadBuilder()
      .identifier(Field::blobID, record.blobID)
      .identifier(Field::itemID, record.itemID)
      .text(Field::contentHash, record.contentHash)
      .int_(Field::chunkIndex, record.chunkIndex)
      .int64(Field::byteRangeStart, record.byteRange.lowerBound)
      .int64(Field::byteRangeEnd, record.byteRange.upperBound)
      .data(Field::encryptedAsset, record.encryptedAsset)
      .identifier(Field::keyEnvelopeID, record.keyEnvelopeID)
      .enumeration(Field::uploadState, record.uploadState)
      .generation(Field::assetGeneration, record.assetGeneration)
      .build(RecordType::blob, {record.blobID.rawValue(), std::to_string(record.chunkIndex)});
}

// Must write the same fields and the same record name as the BlobRecord overload, because both are
// meant to be read by blob. The one difference is the asset, given here as the sealed file's path
// instead of bytes in memory.
CloudRecordPayload CloudKitRecordMapper::payload(const CloudKitUploadBlob& blob) const {
  return PayloadBuilder()
      .identifier(Field::blobID, blob.blobID)
      .identifier(Field::itemID, blob.itemID)
      .text(Field::contentHash, blob.contentHash)
      .int_(Field::chunkIndex, blob.chunkIndex)
      .int64(Field::byteRangeStart, blob.byteRange.lowerBound)
      .int64(Field::byteRangeEnd, blob.byteRange.upperBound)
      .assetFile(Field::encryptedAsset, blob.sealedFile)
      .identifier(Field::keyEnvelopeID, blob.keyEnvelopeID)
      .enumeration(Field::uploadState, blob.uploadState)
      .generation(Field::assetGeneration, blob.assetGeneration)
      .build(RecordType::blob, {blob.blobID.rawValue(), std::to_string(blob.chunkIndex)});
}

// The base generation is stored under the baseVersion field, the same field name that items use
// for their base version. The operation reader looks for it there too.
CloudRecordPayload CloudKitRecordMapper::payload(const OperationRecord& record) const {
  return PayloadBuilder()
      .identifier(Field::opID, record.opID)
      .identifier(Field::itemID, record.itemID)
      .enumeration(Field::operationType, record.type)
      .generation(Field::baseVersion, record.baseGeneration)
      .generation(Field::newGeneration, record.newGeneration)
      .identifier(Field::originDeviceID, record.originDeviceID)
      .int64(Field::originSequence, record.originSequence)
      .data(Field::payload, record.payload)
      .date(Field::createdAt, record.createdAt)
      .build(RecordType::operation, {record.opID.rawValue()});
}

// The deleted generation is part of the name, so an item deleted at generation 4 and again at 9
// leaves two tombstones, while saving the same deletion twice leaves one.
CloudRecordPayload CloudKitRecordMapper::payload(const TombstoneRecord& record) const {
  return PayloadBuilder()
      .identifier(Field::itemID, record.itemID)
      .generation(Field::deletedGeneration, record.deletedGeneration)
      .date(Field::deletedAt, record.deletedAt)
      .identifier(Field::originDeviceID, record.originDeviceID)
      .optionalIdentifier(Field::parentID, record.parentID)
      .build(RecordType::tombstone, {record.itemID.rawValue(), std::to_string(record.deletedGeneration.value)});
}

// The revocation date is null while the envelope is in use. Revoking keeps the record name, which
// depends on the identifier alone, so the saved change replaces the envelope's earlier record.
CloudRecordPayload CloudKitRecordMapper::payload(const KeyEnvelopeRecord& record) const {
  return PayloadBuilder()
      .identifier(Field::keyEnvelopeID, record.keyEnvelopeID)
      .identifier(Field::rootID, record.rootID)
      .identifier(Field::deviceID, record.deviceID)
      .data(Field::wrappedKey, record.wrappedKey)
      .int_(Field::keyVersion, record.keyVersion)
      .optionalDate(Field::revokedAt, record.revokedAt)
      .build(RecordType::keyEnvelope, {record.keyEnvelopeID.rawValue()});
}

// Named by item, winner and loser together: generation 7 winning over 6 and generation 7 winning
// over 5 are two records for the same item. The order of the components matters, since swapping
// winner and loser would name a different conflict.
CloudRecordPayload CloudKitRecordMapper::payload(const ConflictRecord& record) const {
  return PayloadBuilder()
      .identifier(Field::itemID, record.itemID)
      .generation(Field::winnerGeneration, record.winnerGeneration)
      .generation(Field::loserGeneration, record.loserGeneration)
      .text(Field::reason, record.reason)
      .date(Field::createdAt, record.createdAt)
      .build(RecordType::conflict, {record.itemID.rawValue(), std::to_string(record.winnerGeneration.value),
                                    std::to_string(record.loserGeneration.value)});
}

DeviceRecord CloudKitRecordMapper::device(const CloudRecordPayload& payload) const {
  const PayloadReader reader(payload, RecordType::device);
  // Each field is read into a local of its own, here and in the readers below, because C++ doesn't
  // fix the order in which constructor arguments are evaluated. This way the first bad field in
  // reading order is the one reported.
  auto deviceID = reader.identifier<DeviceIDTag>(Field::deviceID);
  const auto platform = reader.enumeration<PlatformKind>(Field::platform);
  // The public key and the trust state may be empty; only the identifier has to hold something.
  auto publicKey = reader.data(Field::publicKey);
  const auto lastSeenAt = reader.date(Field::lastSeenAt);
  auto trustState = reader.text(Field::trustState);
  return DeviceRecord(std::move(deviceID), platform, std::move(publicKey), lastSeenAt, std::move(trustState));
}

RootRecord CloudKitRecordMapper::root(const CloudRecordPayload& payload) const {
  const PayloadReader reader(payload, RecordType::root);
  auto rootID = reader.identifier<RootIDTag>(Field::rootID);
  // A root needs a visible name, so empty text throws here, while the policy below may be empty.
  auto displayName = reader.nonEmptyText(Field::displayName);
  auto ownerDeviceID = reader.identifier<DeviceIDTag>(Field::ownerDeviceID);
  const auto createdAt = reader.date(Field::createdAt);
  auto policy = reader.text(Field::policy);
  return RootRecord(std::move(rootID), std::move(displayName), std::move(ownerDeviceID), createdAt, std::move(policy));
}

ItemRecord CloudKitRecordMapper::item(const CloudRecordPayload& payload) const {
  const PayloadReader reader(payload, RecordType::item);
  auto itemID = reader.identifier<ItemIDTag>(Field::itemID);
  auto rootID = reader.identifier<RootIDTag>(Field::rootID);
  // Null means that the item has no parent. An empty parent identifier is an error, not another
  // way to say the same.
  auto parentID = reader.optionalIdentifier<ItemIDTag>(Field::parentID);
  auto name = reader.nonEmptyText(Field::name);
  const auto kind = reader.enumeration<ItemKind>(Field::kind);
  const auto generation = reader.generation(Field::generation);
  const auto contentVersion = reader.generation(Field::contentVersion);
  // Stays absent for an item without a hash. When the item's blob is opened, the blob's own hash
  // then takes its place.
  auto contentHash = reader.optionalText(Field::contentHash);
  const auto size = reader.nonNegativeInt64(Field::size);
  const auto modifiedAt = reader.date(Field::modifiedAt);
  // Only the form of the deletion date is checked. It isn't compared with the modification date or
  // the sync state.
  const auto deletedAt = reader.optionalDate(Field::deletedAt);
  const auto baseVersion = reader.generation(Field::baseVersion);
  auto deviceLastWriter = reader.identifier<DeviceIDTag>(Field::deviceLastWriter);
  const auto syncState = reader.enumeration<SyncState>(Field::syncState);
  return ItemRecord(std::move(itemID), std::move(rootID), std::move(parentID), std::move(name), kind, generation,
                    contentVersion, std::move(contentHash), size, modifiedAt, deletedAt, baseVersion,
                    std::move(deviceLastWriter), syncState);
}

BlobRecord CloudKitRecordMapper::blob(const CloudRecordPayload& payload) const {
  const PayloadReader reader(payload, RecordType::blob);
  auto blobID = reader.identifier<BlobIDTag>(Field::blobID);
  auto itemID = reader.identifier<ItemIDTag>(Field::itemID);
  auto contentHash = reader.nonEmptyText(Field::contentHash);
  // Read with int_ to match the writer, then held to 0 or more by hand, since nonNegativeInt64
  // would ask for the other integer kind.
  const auto chunkIndex = PayloadReader::atLeast(Field::chunkIndex, reader.int_(Field::chunkIndex), 0);
  const auto rangeStart = reader.nonNegativeInt64(Field::byteRangeStart);
  // The start must be read first because it is the end's minimum. With a start of 100, an end of
  // 100 passes as an empty range and 99 throws invalidFieldValue for the end field.
  const auto rangeEnd = PayloadReader::atLeast(Field::byteRangeEnd, reader.int64(Field::byteRangeEnd), rangeStart);
  // A blob without sealed bytes is refused here, before it can reach decryption.
  auto encryptedAsset = reader.nonEmptyData(Field::encryptedAsset);
  auto keyEnvelopeID = reader.identifier<KeyEnvelopeIDTag>(Field::keyEnvelopeID);
  const auto uploadState = reader.enumeration<SyncState>(Field::uploadState);
  const auto assetGeneration = reader.generation(Field::assetGeneration);
  return BlobRecord(std::move(blobID), std::move(itemID), std::move(contentHash), chunkIndex,
                    HalfOpenRange{rangeStart, rangeEnd}, std::move(encryptedAsset), std::move(keyEnvelopeID),
                    uploadState, assetGeneration);
}

OperationRecord CloudKitRecordMapper::operation(const CloudRecordPayload& payload) const {
  const PayloadReader reader(payload, RecordType::operation);
  auto opID = reader.identifier<OperationIDTag>(Field::opID);
  auto itemID = reader.identifier<ItemIDTag>(Field::itemID);
  const auto type = reader.enumeration<OperationType>(Field::operationType);
  const auto baseGeneration = reader.generation(Field::baseVersion);
  // An operation may keep the generation but not lower it: from base 5, a new generation of 5 or 6
  // passes and 4 throws. As the base is already known to be 0 or more, the new one is too.
  const SyncGeneration newGeneration(
      PayloadReader::atLeast(Field::newGeneration, reader.int64(Field::newGeneration), baseGeneration.value));
  auto originDeviceID = reader.identifier<DeviceIDTag>(Field::originDeviceID);
  const auto originSequence = reader.nonNegativeInt64(Field::originSequence);
  // Empty data is accepted, so an operation that carries no payload can still be read.
  auto operationPayload = reader.data(Field::payload);
  const auto createdAt = reader.date(Field::createdAt);
  return OperationRecord(std::move(opID), std::move(itemID), type, baseGeneration, newGeneration,
                         std::move(originDeviceID), originSequence, std::move(operationPayload), createdAt);
}

TombstoneRecord CloudKitRecordMapper::tombstone(const CloudRecordPayload& payload) const {
  const PayloadReader reader(payload, RecordType::tombstone);
  auto itemID = reader.identifier<ItemIDTag>(Field::itemID);
  auto parentID = reader.optionalIdentifier<ItemIDTag>(Field::parentID);
  // Read from the field, not parsed out of the record name, which also contains it.
  const auto deletedGeneration = reader.generation(Field::deletedGeneration);
  const auto deletedAt = reader.date(Field::deletedAt);
  auto originDeviceID = reader.identifier<DeviceIDTag>(Field::originDeviceID);
  return TombstoneRecord(std::move(itemID), std::move(parentID), deletedGeneration, deletedAt,
                         std::move(originDeviceID));
}

KeyEnvelopeRecord CloudKitRecordMapper::keyEnvelope(const CloudRecordPayload& payload) const {
  const PayloadReader reader(payload, RecordType::keyEnvelope);
  auto keyEnvelopeID = reader.identifier<KeyEnvelopeIDTag>(Field::keyEnvelopeID);
  auto rootID = reader.identifier<RootIDTag>(Field::rootID);
  auto deviceID = reader.identifier<DeviceIDTag>(Field::deviceID);
  auto wrappedKey = reader.nonEmptyData(Field::wrappedKey);
  // Key versions start at 1, so 0 throws, unlike generations and chunk indexes, which may be 0.
  const auto keyVersion = PayloadReader::atLeast(Field::keyVersion, reader.int_(Field::keyVersion), 1);
  // A revoked envelope is still read normally. Refusing it is left to the code that uses the key,
  // as checkedKey does when it finds this date set.
  const auto revokedAt = reader.optionalDate(Field::revokedAt);
  return KeyEnvelopeRecord(std::move(keyEnvelopeID), std::move(rootID), std::move(deviceID), std::move(wrappedKey),
                           keyVersion, revokedAt);
}

}  // namespace kestrova
