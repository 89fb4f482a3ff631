#pragma once

#include "core/cloud/CloudKitRecordMappingError.h"
#include "core/cloud/CloudKitUploadBlob.h"
#include "core/cloud/CloudRecordPayload.h"
#include "core/records/SyncRecords.h"

namespace kestrova {

// Converts sync records to record payloads and back. Stateless; safe from any thread.
//
// Building never fails. Record names: <Type>:<identifier>, with the chunk index for a Blob
// (Blob:<blob>:<chunk>), the deleted generation for a Tombstone and both generations for a
// Conflict. Identifiers are texts, generations `int64`, enumerations their texts; `chunkIndex` and
// `keyVersion` are `int`. Optional values are written as `null`, never left out. An Item also
// carries `normalizedName`, its name lower-cased by the root locale's full mapping, which is never
// read back.
//
// Reading checks the record type first (wrongRecordType), then reads the fields in a fixed order
// and throws CloudKitRecordMappingError for the first that is missing, of another kind (`int` and
// `int64` are not interchangeable), outside its enumeration, or breaking the record's rules
// (invalidFieldValue: an empty identifier or name, a negative generation, size, chunk index,
// range start or origin sequence, a range that ends before it starts, an empty content hash,
// asset or wrapped key, a new generation below the base, a key version below 1). Members the
// reader does not use are ignored, and so is the record name. Conflicts are never read back.
class CloudKitRecordMapper {
 public:
  CloudRecordPayload payload(const DeviceRecord& record) const;
  CloudRecordPayload payload(const RootRecord& record) const;
  CloudRecordPayload payload(const ItemRecord& record) const;
  CloudRecordPayload payload(const BlobRecord& record) const;
  // The payload of the blob record it stands for, its `encryptedAsset` an asset file value.
  CloudRecordPayload payload(const CloudKitUploadBlob& blob) const;
  CloudRecordPayload payload(const OperationRecord& record) const;
  CloudRecordPayload payload(const TombstoneRecord& record) const;
  CloudRecordPayload payload(const KeyEnvelopeRecord& record) const;
  CloudRecordPayload payload(const ConflictRecord& record) const;

  DeviceRecord device(const CloudRecordPayload& payload) const;
  RootRecord root(const CloudRecordPayload& payload) const;
  ItemRecord item(const CloudRecordPayload& payload) const;
  BlobRecord blob(const CloudRecordPayload& payload) const;
  OperationRecord operation(const CloudRecordPayload& payload) const;
  TombstoneRecord tombstone(const CloudRecordPayload& payload) const;
  KeyEnvelopeRecord keyEnvelope(const CloudRecordPayload& payload) const;
};

}  // namespace kestrova
