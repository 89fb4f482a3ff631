#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/v3/UploadSession.h"
#include "platform/encoding/Bytes.h"
#include "platform/files/VolumeSpaceSource.h"

namespace kestrova {

// The V3 uploads' two files in the shared staging folder, directly inside it and named after the
// upload identifier: "<uploadID>.v3upload", the upload record, and "<uploadID>.part", the bytes
// received so far from offset 0. Everything an upload is lives in these files, so an agent restart
// loses nothing. Callers serialise the operations on one identifier (UploadLockTable); identifiers
// are already of the checked form (letters, digits, "-", "_"), so a name never leaves the folder.
class V3UploadStaging {
 public:
  // Bytes of the staging volume that no upload is ever promised.
  static constexpr std::int64_t reservedBytes = 268'435'456;

  V3UploadStaging(std::filesystem::path folder, std::shared_ptr<const VolumeSpaceSource> volumeSpace);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path recordPath(const std::string& uploadID) const;
  std::filesystem::path partPath(const std::string& uploadID) const;

  // Creates the folder (and its parents) when missing. Throws std::filesystem::filesystem_error.
  void prepareFolder() const;

  // V3Error(diskLow) when the volume's free space less the reserve is below `bytes`. Passes for
  // fewer than 1 byte and when the volume cannot be measured.
  void ensureCapacity(std::int64_t bytes) const;

  // Writes the record atomically: a reader finds no record or the whole of it. Throws what the
  // encoding or the write throws.
  void writeSession(const std::string& uploadID, const UploadSession& session) const;
  // The record, or nothing when it is missing or does not decode.
  std::optional<UploadSession> readSession(const std::string& uploadID) const;

  // The size of ".part" itself (a link is not followed), nothing when there is none.
  std::optional<std::int64_t> stagedBytes(const std::string& uploadID) const;
  // Creates an empty ".part" when none exists. Throws std::system_error.
  void createPart(const std::string& uploadID) const;
  // Writes `bytes` at `offset` of ".part", which must exist (a link there is refused). On failure
  // the file is cut back to `offset` and std::system_error is thrown.
  void writeAt(const std::string& uploadID, std::int64_t offset, ByteView bytes) const;
  // Removes ".part" (nothing when there is none). Throws std::system_error for another failure.
  void removePart(const std::string& uploadID) const;

  // Removes both files, ignoring every failure.
  void discard(const std::string& uploadID) const noexcept;

 private:
  const std::filesystem::path folder_;
  const std::shared_ptr<const VolumeSpaceSource> volumeSpace_;
};

}  // namespace kestrova
