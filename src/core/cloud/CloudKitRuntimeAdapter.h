#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/cloud/CloudKitRuntimeAdapterError.h"
#include "core/cloud/CloudRecordPayload.h"
#include "platform/cloud/CloudRecord.h"

namespace kestrova {

// The zone records are placed in: its name and its owner.
struct CloudKitZoneID {
  static constexpr std::string_view currentUserOwnerName = "__defaultOwner__";

  std::string zoneName;
  std::string ownerName{currentUserOwnerName};

  friend bool operator==(const CloudKitZoneID&, const CloudKitZoneID&) = default;
};

// Where record payloads meet the record database's own records. A value; safe from any thread.
//
// Payload to record: strings, dates and bytes keep their kind, both integer kinds and truth values
// become plain integers, and a null clears the field (the stored record then has none). The bytes
// of `encryptedAsset` are staged as an asset file in the asset folder (written atomically,
// replacing an older file of the same name) and the field names that file; other bytes stay in the
// record. An asset file value is named as it is, whatever the field: its file is already staged.
//
// Record to payload: a number under `chunkIndex` or `keyVersion` comes back as `int_`, under any
// other name as `int64` (never as a truth value); an asset comes back as `data`. A missing optional
// field of the record's type comes back as null, and a missing required one fails.
class CloudKitRuntimeAdapter {
 public:
  CloudKitRuntimeAdapter(CloudKitZoneID zoneID, std::filesystem::path assetDirectory);

  const CloudKitZoneID& zoneID() const { return zoneID_; }
  const std::filesystem::path& assetDirectory() const { return assetDirectory_; }

  // Creates the asset folder with its parents (mode 0700) on every call. Throws std::system_error
  // when the folder or an asset file cannot be written; files written before that stay.
  CloudRecord record(const CloudRecordPayload& payload) const;

  // Throws CloudKitRuntimeAdapterError, or std::system_error when an asset file cannot be read.
  CloudRecordPayload payload(const CloudRecord& record) const;

  // recordName + "-" + field + ".asset", with every character that is neither a letter nor a
  // number (a character being a whole grapheme) nor "." or "-" replaced by "_". So no name leaves
  // the folder: "Blob:blob-1:0" and "encryptedAsset" give "Blob_blob-1_0-encryptedAsset.asset".
  static std::string assetFileName(std::string_view recordName, std::string_view field);

  // The fields every record of `type` must have when it is read back.
  static const std::set<std::string, std::less<>>& requiredFields(CloudKitSchema::RecordType type);
  // The fields that come back as null when the stored record lacks them.
  static const std::set<std::string, std::less<>>& optionalFields(CloudKitSchema::RecordType type);

 private:
  CloudKitZoneID zoneID_;
  std::filesystem::path assetDirectory_;
};

}  // namespace kestrova
