#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/files/UploadLockTable.h"
#include "agent/server/HTTPBodyReader.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "platform/encoding/Bytes.h"
#include "platform/files/VolumeSpaceSource.h"
#include "platform/time/Clock.h"

namespace kestrova {

struct LanFileUploadsOptions {
  // snapshotDirectory/uploads, shared with the V3 uploads; made on first use.
  std::filesystem::path uploadsFolder;
  // The table the V3 uploads lock with: both kinds name their staging files "<uploadID>.part" in
  // the same folder, so one identifier must never be written by two requests at once.
  std::shared_ptr<UploadLockTable> uploadLocks;
  // The server's stale-upload purge (StaleUploadPurge::purgeStaleUploadsIfNeeded); none: chunks
  // trigger no purge.
  std::function<void(Date now)> purgeStaleUploadsIfNeeded;
  // The opened body of a sealed request, the body as received otherwise; none: always as received.
  std::function<Bytes(const HTTPRequest&)> plaintextRequestBody;
  std::shared_ptr<const VolumeSpaceSource> volumeSpace = VolumeSpaceSource::system();
  const Clock* clock = &SystemClock::shared();
};

// A staged upload ready to be committed: the staging file and, when the phone declared one, the
// content hash already checked against the staged bytes (lower case).
struct LanCompletedUpload {
  std::filesystem::path url;
  std::optional<std::string> contentHash;
};

// A request body streamed whole into a fresh staging file, hashed on the way.
struct LanStreamedRequestBody {
  std::filesystem::path url;
  std::int64_t size = 0;
  std::string contentHash;  // 64 lower-case hex digits
};

// Resumable uploads of the path-based file routes. A phone sends a file in chunks to
// "<uploadID>.part" in the uploads folder, asks how much arrived, resumes from there and finally
// commits. Received bytes always form one run from offset 0; a chunk at offset 0 starts over, one
// below the staged size is acknowledged without writing, one beyond it is refused. The total the
// last accepted chunk announced is kept in the staging file's extended attribute
// "user.com.norrit.kestrova.upload-total-bytes" (absent where the file system keeps none).
//
// Bodies are never held whole: a streamed body goes to disk in pieces of at most 1 MiB. Status,
// chunk and replace commit of one identifier run one at a time under the shared upload lock table;
// the lock is taken only after a chunk's header checks. Route refusals are thrown as
// LanFileAPIServerRouteError (the route table answers them), file-system failures as
// std::system_error. Safe from many connections at once.
class LanFileUploads {
 public:
  static constexpr std::int64_t pieceBytes = 1 << 20;
  // Free space of the staging volume that uploads never use.
  static constexpr std::int64_t reservedFreeBytes = 268435456;
  static constexpr std::int64_t mostListedChunks = 100000;
  static constexpr std::string_view totalBytesAttribute = "user.com.norrit.kestrova.upload-total-bytes";
  static constexpr std::string_view offsetHeader = "x-kestrova-upload-offset";
  static constexpr std::string_view totalBytesHeader = "x-kestrova-upload-total-bytes";
  static constexpr std::string_view contentHashHeader = "x-kestrova-upload-content-hash";

  explicit LanFileUploads(LanFileUploadsOptions options);

  // GET of an upload path: 200 with DirectLanUploadStatusResult, 404 "upload not found" when
  // nothing is staged. The query "chunkSize" (a decimal of at least 1) asks for the list of chunk
  // indexes received, left out beyond 100000 entries.
  HTTPResponse uploadStatusResponse(const std::string& uploadID, const HTTPRequest& request);

  // PUT of a chunk path: 200 with DirectLanUploadChunkResult ("accepted" or "already-received").
  // Refusals: 400 "missing or invalid upload offset", "missing or invalid upload total bytes",
  // "invalid upload offset or total bytes", "upload chunk body ended early" (the staging file is
  // cut back to its size before the chunk, for the phone to resume); 409 "upload offset does not
  // match staged byte count"; 507 when the rest of the upload would eat into the reserved free
  // space, or its write finds the disk or quota full. An upload the disk cannot take (507, or a write that fails) has its staging file removed:
  // it cannot go on, and nothing of it is left behind. May purge stale staging files first, at most
  // as often as the purge allows.
  HTTPResponse receiveUploadChunkResponse(const std::string& uploadID, HTTPRequest& request);

  // The staging of a commit; the caller holds the upload's lock (or, for a create commit, the
  // snapshot access lock). Refusals: 400 for a bad total-bytes header, 404 "upload not found",
  // 409 "upload is incomplete" (staged size differs from the commit's announced total; the recorded
  // total plays no part), 422 "uploaded content hash mismatch; staged upload discarded" after
  // removing the staging file when the declared hash (any letter case) does not match.
  LanCompletedUpload completedUploadStaging(const std::string& uploadID, const HTTPRequest& request) const;

  // Streams `byteCount` body bytes into a new "put-<UUID>.part" after the free-space check.
  // A body that ends early is 400 "request body ended early"; on any failure the file is removed.
  LanStreamedRequestBody streamRequestBodyToStagingFile(HTTPBodyReader& reader, std::int64_t byteCount) const;

  // Appends `byteCount` body bytes to `file` (created when missing) at `offset`, dropping whatever
  // lies beyond the offset first. On any failure the file is cut back to `offset` and the first
  // failure is thrown: 400 "upload chunk body ended early" when the body ends too soon. Each piece
  // written also goes to `hashes` (when given), whose beginWrite the caller has made.
  static void appendStreamedBody(HTTPBodyReader& reader, std::int64_t byteCount, const std::filesystem::path& file,
                                 std::int64_t offset, StagedUploadHashes* hashes = nullptr);

  // 507 "not enough free disk space for upload (<needed> bytes needed, <free> free)" when fewer
  // than `additionalBytes` would remain above the reserved free space of `folder`'s volume. Passes
  // for nothing to store and for a volume that cannot be measured.
  void ensureUploadCapacity(std::int64_t additionalBytes, const std::filesystem::path& folder) const;

  // The body a handler acts on when it is not streamed.
  Bytes plaintextRequestBody(const HTTPRequest& request) const;

  // Runs `body` holding the upload's lock.
  template <class Body>
  decltype(auto) withUploadLock(const std::string& uploadID, Body&& body) const {
    return options_.uploadLocks->withLock(uploadID, std::forward<Body>(body));
  }

  std::filesystem::path uploadStagingURL(const std::string& uploadID) const;
  const std::filesystem::path& uploadsFolder() const { return options_.uploadsFolder; }

  // The header values, 64-bit signed decimals (optional "+" or "-", then ASCII digits, nothing
  // else); 400 with the messages above when missing, empty or not such a decimal.
  static std::int64_t uploadOffset(const HTTPRequest& request);
  static std::int64_t uploadTotalBytes(const HTTPRequest& request);
  // Nothing when the attribute is missing, unreadable, empty or not a decimal.
  static std::optional<std::int64_t> uploadTotalBytesAttribute(const std::filesystem::path& file);
  // A failure to set it is ignored: the total is only reported back by the status route.
  static void setUploadTotalBytesAttribute(std::int64_t total, const std::filesystem::path& file) noexcept;

 private:
  void purgeIfDue() const;

  const LanFileUploadsOptions options_;
};

}  // namespace kestrova
