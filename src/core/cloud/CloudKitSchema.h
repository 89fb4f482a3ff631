/*
 * Fixes the texts that payloads and stored records share: the zone name, the record type texts and
 * the field names. RecordType is the in-memory form of a type, and the traits at the end tie each
 * enumerator to its text, which recordName() puts in front of the components. The runtime adapter
 * builds its tables of required and optional fields from the Field constants and picks special
 * handling by comparing names with them. These texts end up in stored records, so changing one
 * means records written earlier no longer match it.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/WireEnum.h"

namespace kestrova {

// The shape of what the system keeps in the cloud record database: one zone, eight record types
// and the field names of their records. Constants only.
class CloudKitSchema {
 public:
  static constexpr std::string_view zoneName = "KestrovaSyncZone";

  // A new type needs a text in the traits below and an entry in the runtime adapter's required
  // table, whose lookup throws for a type it does not hold.
  enum class RecordType { device, root, item, blob, operation, tombstone, keyEnvelope, conflict };

  // The record type's text followed by the components, all joined by ":". Nothing is escaped, so
  // a component holding ":" is joined as it is; no components give the type's text alone.
  static std::string recordName(RecordType type, const std::vector<std::string>& components);

  // Field names; a name shared by several record types is one constant.
  struct Field {
    static constexpr std::string_view deviceID = "deviceID";
    static constexpr std::string_view platform = "platform";
    static constexpr std::string_view publicKey = "publicKey";
    static constexpr std::string_view lastSeenAt = "lastSeenAt";
    static constexpr std::string_view trustState = "trustState";
    static constexpr std::string_view rootID = "rootID";
    static constexpr std::string_view displayName = "displayName";
    static constexpr std::string_view ownerDeviceID = "ownerDeviceID";
    static constexpr std::string_view createdAt = "createdAt";
    static constexpr std::string_view policy = "policy";
    static constexpr std::string_view itemID = "itemID";
    // Optional for items and tombstones: null in a payload, absent from the stored record.
    static constexpr std::string_view parentID = "parentID";
    static constexpr std::string_view name = "name";
    // The runtime adapter requires it on every item it reads, although the mapper does not use it
    // when reading.
    static constexpr std::string_view normalizedName = "normalizedName";
    static constexpr std::string_view kind = "kind";
    static constexpr std::string_view generation = "generation";
    static constexpr std::string_view contentVersion = "contentVersion";
    static constexpr std::string_view contentHash = "contentHash";
    static constexpr std::string_view size = "size";
    static constexpr std::string_view modifiedAt = "modifiedAt";
    static constexpr std::string_view deletedAt = "deletedAt";
    static constexpr std::string_view baseVersion = "baseVersion";
    static constexpr std::string_view deviceLastWriter = "deviceLastWriter";
    static constexpr std::string_view syncState = "syncState";
    static constexpr std::string_view blobID = "blobID";
    // One of two names, with `keyVersion`, whose numbers the runtime adapter reads back as `int`;
    // numbers under other names become `int64`.
    static constexpr std::string_view chunkIndex = "chunkIndex";
    static constexpr std::string_view byteRangeStart = "byteRangeStart";
    static constexpr std::string_view byteRangeEnd = "byteRangeEnd";
    // Bytes under this name are staged as a file by the runtime adapter instead of staying in the
    // record.
    static constexpr std::string_view encryptedAsset = "encryptedAsset";
    static constexpr std::string_view keyEnvelopeID = "keyEnvelopeID";
    static constexpr std::string_view uploadState = "uploadState";
    static constexpr std::string_view assetGeneration = "assetGeneration";
    static constexpr std::string_view opID = "opID";
    static constexpr std::string_view operationType = "operationType";
    static constexpr std::string_view newGeneration = "newGeneration";
    static constexpr std::string_view originDeviceID = "originDeviceID";
    static constexpr std::string_view originSequence = "originSequence";
    static constexpr std::string_view payload = "payload";
    static constexpr std::string_view deletedGeneration = "deletedGeneration";
    static constexpr std::string_view wrappedKey = "wrappedKey";
    static constexpr std::string_view keyVersion = "keyVersion";
    // The only optional field of a key envelope.
    static constexpr std::string_view revokedAt = "revokedAt";
    static constexpr std::string_view winnerGeneration = "winnerGeneration";
    static constexpr std::string_view loserGeneration = "loserGeneration";
    static constexpr std::string_view reason = "reason";
  };
};

// Supplies the texts for converting a RecordType to its stored form and back.
template <>
struct WireEnumTraits<CloudKitSchema::RecordType> {
  static constexpr std::string_view name = "RecordType";
  // The texts must stay distinct, or a stored type could not be told from another. The array size
  // is fixed, so a ninth type means raising the 8 as well; with more entries than that the code
  // does not compile.
  static constexpr std::array<std::pair<CloudKitSchema::RecordType, std::string_view>, 8> cases{{
      {CloudKitSchema::RecordType::device, "Device"},
      {CloudKitSchema::RecordType::root, "Root"},
      {CloudKitSchema::RecordType::item, "Item"},
      {CloudKitSchema::RecordType::blob, "Blob"},
      {CloudKitSchema::RecordType::operation, "Operation"},
      {CloudKitSchema::RecordType::tombstone, "Tombstone"},
      {CloudKitSchema::RecordType::keyEnvelope, "KeyEnvelope"},
      {CloudKitSchema::RecordType::conflict, "Conflict"},
  }};
};

}  // namespace kestrova
