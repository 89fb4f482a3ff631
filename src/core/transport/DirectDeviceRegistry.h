#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/transport/DirectDeviceAuthorization.h"
#include "core/transport/DirectDeviceRecord.h"
#include "platform/json/JsonFormat.h"

namespace kestrova {

// The agent's list of paired phones, a plain value loaded whole from paired-devices.json, changed
// in memory and written back whole. Nothing keeps it cached: every reader loads the file again.
// Records are always sorted by device ID (Unicode scalar order after canonical composition, which
// is byte order for ASCII IDs); device IDs compare as canonically equivalent texts and are unique.
//
// File: {"schemaVersion" : 1, "devices" : [records]}, written in fileFormat, mode 0600, replaced
// atomically through ".paired-devices.json.<UUID>.tmp". Readers accept any JSON layout.
//
// Writers that start from the file (pairing, revocation) go through update(), which holds a
// process-wide mutex and an flock on "<file>.lock" from load to save: two writers that each loaded
// the same file would otherwise race, and the later save would undo the earlier one (a revocation
// lost to a concurrent pairing).
class DirectDeviceRegistry {
 public:
  static constexpr std::int64_t currentSchemaVersion = 1;
  static constexpr std::string_view fileName = "paired-devices.json";

  // Pretty (two spaces, "key" : value), sorted keys, "/" written as "\/", ISO-8601 dates.
  static const JsonFormat& fileFormat();

  explicit DirectDeviceRegistry(std::filesystem::path fileURL, std::vector<DirectDeviceRecord> devices = {});

  // A missing file is an empty registry. Throws DirectDeviceRegistryError: unsupportedSchemaVersion
  // (checked before "devices" is read), the record and registry validation errors unchanged,
  // decodingFailed for any other malformation, readFailed when the file cannot be read.
  static DirectDeviceRegistry load(const std::filesystem::path& fileURL);

  // Validates, then replaces the file (creating its folder). Throws DirectDeviceRegistryError: the
  // validation errors unchanged, encodingFailed, or writeFailed with the system's description, the
  // old file then untouched.
  void save(const std::filesystem::path& fileURL) const;
  void save() const { save(fileURL_); }

  // Loads the file, applies `change` and saves the result, under the writers' locks (see above).
  // When `change` throws, nothing is saved and the error propagates. Lock failures are writeFailed.
  static void update(const std::filesystem::path& fileURL, const std::function<void(DirectDeviceRegistry&)>& change);

  // Validates the record (errors propagate, nothing changes), then adds it, or replaces the record
  // with the same ID keeping its first pairedAt and lifting its revocation. Returns the stored
  // record.
  DirectDeviceRecord pair(const DirectDeviceRecord& record);
  // A record with no agreement key, session, Mac ID or revocation. A blank ID throws invalidDeviceID.
  DirectDeviceRecord pair(const std::string& deviceID, std::string displayName, PlatformKind platform,
                          Bytes publicKey, Date pairedAt, std::optional<Date> lastSeenAt = std::nullopt);

  // Sets revokedAt to `at` unless it is already set (the earlier time stays). Returns the record
  // after the change, or nothing when no record has the ID. The text form throws invalidDeviceID
  // for a blank ID.
  std::optional<DirectDeviceRecord> revoke(const DeviceID& deviceID, Date at);
  std::optional<DirectDeviceRecord> revoke(const std::string& deviceID, Date at);

  // The record with that ID, revoked or not. The text form gives nothing for a blank text and
  // otherwise looks the text up untrimmed.
  std::optional<DirectDeviceRecord> record(const DeviceID& deviceID) const;
  std::optional<DirectDeviceRecord> record(std::string_view deviceID) const;

  // unknown for a blank text or an ID without a record; revoked when the record has revokedAt;
  // otherwise allowed.
  DirectDeviceAuthorization authorize(const DeviceID& deviceID) const;
  DirectDeviceAuthorization authorize(std::string_view deviceID) const;

  // P-256 public keys in the 64-byte raw form or the 65-byte X9.63 form.
  static bool isValidSigningPublicKey(ByteView bytes);
  static bool isValidAgreementPublicKey(ByteView bytes);

  const std::filesystem::path& fileURL() const { return fileURL_; }
  const std::vector<DirectDeviceRecord>& devices() const { return devices_; }

  friend bool operator==(const DirectDeviceRegistry&, const DirectDeviceRegistry&) = default;

 private:
  void sortDevices();
  // In registry order, first failure thrown: each record's own checks (unless already done), then
  // an ID that an earlier record already has (duplicateDeviceID).
  void validateRegistry(bool recordsValidated) const;
  const DirectDeviceRecord* find(std::string_view deviceID) const;

  std::filesystem::path fileURL_;
  std::vector<DirectDeviceRecord> devices_;
};

}  // namespace kestrova
