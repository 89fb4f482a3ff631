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
// in memory and written back whole. Nothing keeps it cached: every reader loads the file again (the
// decoding of the bytes last read is reused when the file holds exactly those bytes again).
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
//
// A damaged file (not JSON, wrong types, a bad record or a duplicate ID) is never overwritten: the
// save that would replace it first renames it to "<file>.damaged-<yyyyMMddTHHmmssZ>" (with "-<n>"
// added if that name is taken), and update() then starts from an empty list, so pairing works
// again. A file of an unknown schema version is not damage (a newer agent wrote it) and is left alone.
class DirectDeviceRegistry {
 public:
  static constexpr std::int64_t currentSchemaVersion = 1;
  static constexpr std::string_view fileName = "paired-devices.json";

  // Receives one line for each state of a registry file (its inode, size and modification time)
  // that load() cannot use, and one for each damaged file moved aside. Every request loads the
  // file, so without the once-per-state rule a damaged file would log on every request.
  // Process-wide, because load() is static and its callers hold no registry; none by default.
  // Called on the loading or saving thread, outside the registry's locks.
  using DamageLog = std::function<void(std::string_view message)>;
  static void setDamageLog(DamageLog log);

  // Pretty (two spaces, "key" : value), sorted keys, "/" written as "\/", ISO-8601 dates.
  static const JsonFormat& fileFormat();

  explicit DirectDeviceRegistry(std::filesystem::path fileURL, std::vector<DirectDeviceRecord> devices = {});

  // A missing file is an empty registry. Throws DirectDeviceRegistryError: unsupportedSchemaVersion
  // (checked before "devices" is read), the record and registry validation errors unchanged,
  // decodingFailed for any other malformation, readFailed when the file cannot be read. Each of
  // these is also reported to the damage log, once per state of the file.
  static DirectDeviceRegistry load(const std::filesystem::path& fileURL);

  // Validates, moves a damaged file at the destination aside (see above), then replaces the file
  // (creating its folder). Throws DirectDeviceRegistryError: the validation errors unchanged,
  // encodingFailed, or writeFailed with the system's description (a damaged file that cannot be
  // moved aside included), the old file then untouched.
  void save(const std::filesystem::path& fileURL) const;
  void save() const { save(fileURL_); }

  // Loads the file, applies `change` and saves the result, under the writers' locks (see above).
  // A damaged file loads as an empty list and is moved aside by the save; other load errors
  // propagate. When `change` throws, nothing is saved and the error propagates. Lock failures are
  // writeFailed.
  static void update(const std::filesystem::path& fileURL, const std::function<void(DirectDeviceRegistry&)>& change);

  // Validates the record (errors propagate, nothing changes), then adds it, or replaces the record
  // with the same ID keeping its first pairedAt and lifting its revocation. Returns the stored
  // record.
  DirectDeviceRecord pair(const DirectDeviceRecord& record);
  // A record with no agreement key, session, Mac ID or revocation. A blank ID throws invalidDeviceID.
  DirectDeviceRecord pair(const std::string& deviceID, std::string displayName, PlatformKind platform,
                          Bytes publicKey, Date pairedAt, std::optional<Date> lastSeenAt = std::nullopt);

  // A first pairing is written pending (DirectDeviceRecord::pendingUntil) before its answer goes
  // out, so that an answer lost with the process leaves no record the phone never learned of for
  // longer than its invitation lives. confirmPairing() clears the mark of the device's record when
  // it is pending with that session (false otherwise); dropLapsedPairings() removes the pending
  // records whose time is at or before `now` and answers how many it removed.
  bool confirmPairing(const DeviceID& deviceID, const DirectTransportSessionID& sessionID);
  std::size_t dropLapsedPairings(Date now);
  // confirmPairing() on the file, under the writers' locks (see update()), writing it only when the
  // record changed; true when it did. Throws as update().
  static bool confirmStoredPairing(const std::filesystem::path& fileURL, const DeviceID& deviceID,
                                   const DirectTransportSessionID& sessionID);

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
  // Why the file there cannot be used, read without reporting; nothing when it is missing or fine.
  struct Unusable;
  static DirectDeviceRegistry read(const std::filesystem::path& fileURL, std::optional<Unusable>& unusable);
  static void moveAsideIfDamaged(const std::filesystem::path& fileURL);

  std::filesystem::path fileURL_;
  std::vector<DirectDeviceRecord> devices_;
};

}  // namespace kestrova
