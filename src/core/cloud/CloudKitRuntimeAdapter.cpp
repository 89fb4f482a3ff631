/*
 * Turns record payloads into the record database's records and back, staging encrypted bytes as
 * files on the way out and loading them on the way in. Outgoing values are dispatched on their
 * kind, incoming ones on the type they are stored as and, for integers, on the field name. Two
 * static tables of field names per record type then decide which absent fields become null and
 * which make the read fail. Between calls the adapter keeps only its zone, its folder path and the
 * files staged there.
 */
#include "core/cloud/CloudKitRuntimeAdapter.h"

#include <map>

#include "platform/files/AtomicFile.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

using RecordType = CloudKitSchema::RecordType;
using Field = CloudKitSchema::Field;
using FieldSet = std::set<std::string, std::less<>>;

bool isAssetField(std::string_view field) { return field == Field::encryptedAsset; }

// A stored integer keeps no trace of its width, so the field name alone decides. The mapper does
// not accept `int64` where it expects `int`, so a new `int` field must be listed here to be
// readable.
bool isNativeIntegerField(std::string_view field) { return field == Field::chunkIndex || field == Field::keyVersion; }

// Covers the Unicode letter and number categories, so Ⅷ and ½ pass as well as A and 7. Combining
// marks are not among them.
bool isLetterOrNumber(char32_t scalar) {
  switch (UnicodeText::generalCategory(scalar)) {
    case UnicodeGeneralCategory::uppercaseLetter:
    case UnicodeGeneralCategory::lowercaseLetter:
    case UnicodeGeneralCategory::titlecaseLetter:
    case UnicodeGeneralCategory::modifierLetter:
    case UnicodeGeneralCategory::otherLetter:
    case UnicodeGeneralCategory::decimalNumber:
    case UnicodeGeneralCategory::letterNumber:
    case UnicodeGeneralCategory::otherNumber: return true;
    default: return false;
  }
}

FieldSet names(std::initializer_list<std::string_view> fields) {
  FieldSet out;
  for (auto field : fields) out.emplace(field);
  return out;
}

// Built once, on first use. Every record type needs an entry, because requiredFields() looks it up
// with at(), which throws std::out_of_range for an absent key. A shared name is judged per type:
// `contentHash` is required for a blob but optional for an item.
const std::map<RecordType, FieldSet>& requiredTable() {
  static const std::map<RecordType, FieldSet> table = {
      {RecordType::device, names({Field::deviceID, Field::platform, Field::publicKey, Field::lastSeenAt, Field::trustState})},
      {RecordType::root, names({Field::rootID, Field::displayName, Field::ownerDeviceID, Field::createdAt, Field::policy})},
      {RecordType::item,
       names({Field::itemID, Field::rootID, Field::name, Field::normalizedName, Field::kind, Field::generation,
              Field::contentVersion, Field::size, Field::modifiedAt, Field::baseVersion, Field::deviceLastWriter,
              Field::syncState})},
      {RecordType::blob,
       names({Field::blobID, Field::itemID, Field::contentHash, Field::chunkIndex, Field::byteRangeStart,
              Field::byteRangeEnd, Field::encryptedAsset, Field::keyEnvelopeID, Field::uploadState,
              Field::assetGeneration})},
      {RecordType::operation,
       names({Field::opID, Field::itemID, Field::operationType, Field::baseVersion, Field::newGeneration,
              Field::originDeviceID, Field::originSequence, Field::payload, Field::createdAt})},
      {RecordType::tombstone, names({Field::itemID, Field::deletedGeneration, Field::deletedAt, Field::originDeviceID})},
      {RecordType::keyEnvelope,
       names({Field::keyEnvelopeID, Field::rootID, Field::deviceID, Field::wrappedKey, Field::keyVersion})},
      {RecordType::conflict,
       names({Field::itemID, Field::winnerGeneration, Field::loserGeneration, Field::reason, Field::createdAt})},
  };
  return table;
}

// Types without optional fields have no entry; optionalFields() gives an empty set for them. A
// field that may be null belongs here and not in the required table, since record() clears nulls
// and the stored record then lacks the field.
const std::map<RecordType, FieldSet>& optionalTable() {
  static const std::map<RecordType, FieldSet> table = {
      {RecordType::item, names({Field::parentID, Field::contentHash, Field::deletedAt})},
      {RecordType::tombstone, names({Field::parentID})},
      {RecordType::keyEnvelope, names({Field::revokedAt})},
  };
  return table;
}

CloudRecordFieldValue payloadValue(const CloudRecordValue& value, const std::string& field) {
  if (const auto* text = std::get_if<std::string>(&value)) return CloudRecordFieldValue::string(*text);
  if (const auto* date = std::get_if<Date>(&value)) return CloudRecordFieldValue::date(*date);
  if (const auto* bytes = std::get_if<Bytes>(&value)) return CloudRecordFieldValue::data(*bytes);
  if (const auto* asset = std::get_if<CloudAsset>(&value)) {
    // Contents already in memory win over the file, so the disk is read only when they are absent.
    if (asset->contents) return CloudRecordFieldValue::data(*asset->contents);
    if (!asset->fileLocation) throw CloudKitRuntimeAdapterError::missingAssetFile(field);
    // Records made by record() carry only a file location, so the staged file must still exist
    // when such a record is read back.
    return CloudRecordFieldValue::data(bytesOf(WholeFile::read(*asset->fileLocation)));
  }
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return isNativeIntegerField(field) ? CloudRecordFieldValue::int_(*integer) : CloudRecordFieldValue::int64(*integer);
  }
  throw CloudKitRuntimeAdapterError::unsupportedFieldValue(field, "a floating-point number");
}

}  // namespace

CloudKitRuntimeAdapter::CloudKitRuntimeAdapter(CloudKitZoneID zoneID, std::filesystem::path assetDirectory)
    : zoneID_(std::move(zoneID)), assetDirectory_(std::move(assetDirectory)) {}

std::string CloudKitRuntimeAdapter::assetFileName(std::string_view recordName, std::string_view field) {
  const std::string joined = std::string(recordName) + "-" + std::string(field) + ".asset";
  std::string out;
  out.reserve(joined.size());
  // A grapheme is judged by its first scalar, so an e followed by a combining acute is kept with
  // its accent. A "." must stand alone to be kept; with a combining mark attached, the pair
  // becomes a single "_".
  for (const auto& character : UnicodeText::characters(joined)) {
    const bool kept = character == "." || character == "-" ||
                      isLetterOrNumber(UnicodeText::scalarAt(character, 0).scalar);
    out += kept ? character : "_";
  }
  return out;
}

const std::set<std::string, std::less<>>& CloudKitRuntimeAdapter::requiredFields(RecordType type) {
  return requiredTable().at(type);
}

const std::set<std::string, std::less<>>& CloudKitRuntimeAdapter::optionalFields(RecordType type) {
  // Static, so the returned reference stays valid after the call.
  static const FieldSet none;
  const auto found = optionalTable().find(type);
  return found == optionalTable().end() ? none : found->second;
}

CloudRecord CloudKitRuntimeAdapter::record(const CloudRecordPayload& payload) const {
  FolderMaker::createWithParents(assetDirectory_, 0700);
  // Only the zone's name goes into the record; its owner is not carried over.
  CloudRecord record{std::string(rawValue(payload.recordType)), payload.recordName, zoneID_.zoneName, {}, {}};
  for (const auto& [field, value] : payload.fields) {
    switch (value.kind()) {
      case CloudRecordFieldValue::Kind::string: record.set(field, *value.stringValue()); break;
      case CloudRecordFieldValue::Kind::int64: record.set(field, *value.int64Value()); break;
      case CloudRecordFieldValue::Kind::int_: record.set(field, *value.intValue()); break;
      // The kind is lost here: true under an ordinary field name is stored as 1 and comes back as
      // `int64` 1.
      case CloudRecordFieldValue::Kind::bool_: record.set(field, std::int64_t{*value.boolValue() ? 1 : 0}); break;
      case CloudRecordFieldValue::Kind::date: record.set(field, *value.dateValue()); break;
      // payload() restores the null only for a field listed as optional; a null under a required
      // name makes the later read fail.
      case CloudRecordFieldValue::Kind::null: record.clear(field); break;
      case CloudRecordFieldValue::Kind::assetFile:
        record.set(field, CloudAsset{*value.assetFileValue(), std::nullopt});
        break;
      case CloudRecordFieldValue::Kind::data:
        if (isAssetField(field)) {
          const auto file = assetDirectory_ / assetFileName(payload.recordName, field);
          // Written before the field refers to it: if the write fails, the exception leaves here
          // and no record is returned.
          AtomicFile::write(file, ByteView(*value.dataValue()), 0600);
          record.set(field, CloudAsset{file, std::nullopt});
        } else {
          record.set(field, *value.dataValue());
        }
        break;
    }
  }
  return record;
}

CloudRecordPayload CloudKitRuntimeAdapter::payload(const CloudRecord& record) const {
  const auto type = fromRawValue<RecordType>(record.type);
  if (!type) throw CloudKitRuntimeAdapterError::unsupportedRecordType(record.type);
  CloudRecordPayload::Fields fields;
  // Values are converted before presence is checked, so an unreadable asset file or a
  // floating-point number is reported ahead of a missing field. Fields in neither table are kept.
  for (const auto& [field, value] : record.fields) fields.insert_or_assign(field, payloadValue(value, field));
  // The mapper treats an absent member as an error even when its value may be null, so the null
  // has to be put back explicitly.
  for (const auto& field : optionalFields(*type)) {
    if (!fields.contains(field)) fields.insert_or_assign(field, CloudRecordFieldValue::null());
  }
  // The set is sorted, so the first missing name in that order is reported: a root record lacking
  // both `policy` and `createdAt` fails with missingRequiredField(createdAt).
  for (const auto& field : requiredFields(*type)) {
    if (!fields.contains(field)) throw CloudKitRuntimeAdapterError::missingRequiredField(field);
  }
  return CloudRecordPayload(*type, record.name, std::move(fields));
}

}  // namespace kestrova
