/*
 * Keeps an upload as a record file and a part file whose paths are derived from the identifier on
 * every call, so no state of an upload is held in memory. The folder has to exist before either
 * file is made, and createPart() has to come before writeAt(), which opens without O_CREAT. Chunks
 * go in by positioned writes, and the size of the part file tells how much has arrived. Failures
 * to create, open, write or remove the part leave through fail() as std::system_error.
 */
#include "agent/v3/V3UploadStaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/files/StagedFileFlush.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3Protocol.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {

namespace {

constexpr std::string_view kRecordSuffix = ".v3upload";
constexpr std::string_view kPartSuffix = ".part";
// Staged bytes and records belong to the agent alone.
constexpr mode_t kStagingFileMode = 0600;

// Takes the error number as an argument, so it is read before building the message can change
// errno.
[[noreturn]] void fail(int code, const char* step, const std::filesystem::path& path) {
  throw std::system_error(code, std::generic_category(), std::string(step) + " " + path.string());
}

}  // namespace

V3UploadStaging::V3UploadStaging(std::filesystem::path folder, std::shared_ptr<const VolumeSpaceSource> volumeSpace)
    : folder_(std::move(folder)), volumeSpace_(std::move(volumeSpace)) {}

std::filesystem::path V3UploadStaging::recordPath(const std::string& uploadID) const {
  return folder_ / (uploadID + std::string(kRecordSuffix));
}

std::filesystem::path V3UploadStaging::partPath(const std::string& uploadID) const {
  return folder_ / (uploadID + std::string(kPartSuffix));
}

void V3UploadStaging::prepareFolder() const { std::filesystem::create_directories(folder_); }

// Only the space above the reserve counts: with 300,000,000 bytes available, a request for
// 31,564,544 still passes and one byte more throws.
void V3UploadStaging::ensureCapacity(std::int64_t bytes) const {
  if (bytes < 1) return;
  const auto available = volumeSpace_->availableBytes(folder_);
  if (!available) return;
  // Subtracting the reserve from a small figure stays far above INT64_MIN: no overflow.
  if (*available - reservedBytes < bytes) throw V3Error(V3ErrorCode::diskLow);
}

void V3UploadStaging::writeSession(const std::string& uploadID, const UploadSession& session) const {
  AtomicFile::write(recordPath(uploadID), V3Protocol::encode(session), kStagingFileMode);
}

std::optional<UploadSession> V3UploadStaging::readSession(const std::string& uploadID) const {
  // A read that throws ends the same way as a record that does not decode, so the caller sees one
  // answer for every unusable record.
  try {
    const auto text = WholeFile::readIfExists(recordPath(uploadID));
    if (!text) return std::nullopt;
    return Json::decode<UploadSession>(*text, V3Protocol::makeDecoder());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> V3UploadStaging::stagedBytes(const std::string& uploadID) const {
  struct stat info {};
  // Any lstat failure gives nothing, not just a missing file.
  if (::lstat(partPath(uploadID).c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

void V3UploadStaging::createPart(const std::string& uploadID) const {
  const auto path = partPath(uploadID);
  // With neither O_EXCL nor O_TRUNC, an existing part is opened and keeps its bytes, so repeating
  // the call loses nothing already received.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kStagingFileMode));
  if (!fd.valid()) fail(errno, "create", path);
}

void V3UploadStaging::writeAt(const std::string& uploadID, std::int64_t offset, ByteView bytes) const {
  const auto path = partPath(uploadID);
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) fail(errno, "open", path);
  const std::uint8_t* data = bytes.data();
  std::size_t remaining = bytes.size();
  auto at = static_cast<off_t>(offset);
  // pwrite may take fewer bytes than asked, so pointer, remainder and position move together: of
  // 100 bytes for offset 50, a first write of 60 leaves 40 to go in at 110.
  while (remaining > 0) {
    const ssize_t written = ::pwrite(fd.get(), data, remaining, at);
    if (written < 0) {
      // Interrupted before anything was written, so the same write is tried again from the same
      // position.
      if (errno == EINTR) continue;
      // Saved first because ftruncate may set errno itself, and the error to report is the one
      // from the write.
      const int code = errno;
      // A chunk lands whole or not at all: the staged size never counts a torn write.
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), static_cast<off_t>(offset));
      fail(code, "write", path);
    }
    data += written;
    remaining -= static_cast<std::size_t>(written);
    at += written;
  }
  // Writeback starts now, chunk by chunk, so that the commit's flush finds little left to write.
  if (!bytes.empty()) (void)::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  StagedFileFlush::afterWriting(fd.get(), static_cast<std::int64_t>(bytes.size()));
}

void V3UploadStaging::removePart(const std::string& uploadID) const {
  const auto path = partPath(uploadID);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "remove", path);
}

// The part goes first, so a stop between the two calls leaves a record without bytes and not bytes
// without a record.
void V3UploadStaging::discard(const std::string& uploadID) const noexcept {
  ::unlink(partPath(uploadID).c_str());
  ::unlink(recordPath(uploadID).c_str());
}

}  // namespace kestrova
