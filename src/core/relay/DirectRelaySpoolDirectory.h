#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/relay/DirectRelaySpoolFile.h"

namespace kestrova {

// Bounds on what relayed streams may hold, so that a relay that withholds credit (or sends huge
// bodies) cannot fill the disk or the memory of the machine.
struct DirectRelaySpoolLimits {
  // Streams one bridge connection may have open at once; each holds up to about 5 MiB in memory.
  std::size_t maxOpenStreamsPerConnection = 64;
  // Bytes in all spool files of a bridge together (request bodies and response overflow).
  std::int64_t maxSpoolFileBytes = std::int64_t{4} << 30;
  // Free space of the spool volume that spool files never take, as the LAN uploads keep it.
  std::int64_t freeSpaceReserveBytes = std::int64_t{256} << 20;
};

// The folder where the spools of one bridge put their files, with the accounting of the bytes in
// them. It lies in the agent's own state folder, not in a shared temporary folder, where another
// local user could plant or read relayed bodies: the folder is made 0700, must be a real folder (no
// symbolic link) owned by this user, and every file in it is created new, 0600, never through a link.
// Thread-safe; shared by every spool of the bridge.
class DirectRelaySpoolDirectory {
 public:
  static constexpr std::string_view folderName = "kestrova-relay-spool";
  // Spool bytes written between two measurements of the volume: one statvfs per 16 MiB rather than
  // one per appended piece. Others may fill the volume meanwhile by at most this much more.
  static constexpr std::int64_t freeSpaceCheckGrain = std::int64_t{16} << 20;

  // Free bytes of the volume that holds a folder; nothing when it cannot be measured.
  using FreeBytesProvider = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

  // `stateDirectory`/"kestrova-relay-spool". Nothing is created yet. The default provider measures
  // the volume (VolumeSpace).
  DirectRelaySpoolDirectory(const std::filesystem::path& stateDirectory, DirectRelaySpoolLimits limits = {},
                            FreeBytesProvider freeBytes = {});

  const std::filesystem::path& path() const { return path_; }
  const DirectRelaySpoolLimits& limits() const { return limits_; }

  // Creates the folder (and its parents) 0700 when missing, checks it, and creates a new file
  // `prefix` + a random UUID in it. Throws DirectRelaySpoolError (unsafeFolder, fileCreateFailed).
  std::unique_ptr<DirectRelaySpoolFile> createFile(std::string_view prefix);

  // Counts `bytes` more in spool files before they are written. Throws DirectRelaySpoolError
  // spoolFull when the files together would pass maxSpoolFileBytes, freeSpaceLow when the volume
  // would keep less than freeSpaceReserveBytes (a volume that cannot be measured counts as full);
  // nothing is counted then. The volume is measured again only once freeSpaceCheckGrain bytes were
  // reserved since the last measurement, or when the estimate from it would refuse.
  void reserveFileBytes(std::int64_t bytes);
  void releaseFileBytes(std::int64_t bytes);
  std::int64_t fileBytes() const;

  // Deletes the "upload-" and "response-" files a process that ended without cleaning up left in
  // the folder; nothing else in it is touched, and a folder that fails the safety checks is left
  // alone. Call before any spool of this process exists. Never throws.
  void purgeLeftovers();

  // Why a connection that has `openStreams` streams may not open another one now: too many
  // streams, the spool files at their cap, or the volume at its reserve. Nothing when it may.
  std::optional<DirectRelaySpoolError> refusalForNewStream(std::size_t openStreams) const;

 private:
  void ensureFolder();
  // Measures the volume now (and notes the figure for the estimates that follow).
  bool volumeKeepsReserveAfter(std::int64_t bytes) const;
  // From the last measurement when it is recent enough; measures otherwise.
  bool estimatedVolumeKeepsReserveAfter(std::int64_t bytes) const;

  const std::filesystem::path path_;
  const DirectRelaySpoolLimits limits_;
  const FreeBytesProvider freeBytes_;
  mutable std::mutex lock_;
  std::int64_t fileBytes_ = 0;
  bool folderChecked_ = false;
  mutable std::optional<std::int64_t> measuredFreeBytes_;  // the last measurement
  mutable std::int64_t reservedSinceMeasurement_ = 0;
};

}  // namespace kestrova
