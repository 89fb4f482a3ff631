#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/files/LanFileOrigins.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "core/snapshot/ProviderItemSnapshot.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The file one content answer serves, with its entity tag in quoted wire form. Reads of an origin
// file are bounded by the origin-read time-out; a cached copy in the snapshot folder is read
// directly.
struct LanContentSource {
  std::filesystem::path url;
  bool enforceTimeout = true;
  std::string etag;
};

// A half-open byte range: [lower, upper).
struct LanByteRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  std::int64_t length() const { return upper - lower; }
  friend bool operator==(const LanByteRange&, const LanByteRange&) = default;
};

// GET "/kestrova/v1/files/<id>/content": a file's contents with one byte range, If-Range and an
// entity tag. The plain transport streams the file in slices (never held in memory); the sealed
// transport ("X-Kestrova-Transport: direct-v1") reads the answer body into memory for sealing, up
// to `sealedBodyCap` bytes: a longer range, or a longer whole file without Range, is answered 416
// "bytes */<size>" before anything is read, so one request cannot make the agent allocate a file.
// Reads no other condition and sends no Last-Modified. Safe from many connections at once.
class LanContentRoute {
 public:
  static constexpr std::int64_t defaultSealedBodyCap = 16 * 1024 * 1024;
  // The window phones ask for; the cap never goes below it.
  static constexpr std::int64_t minimumSealedBodyCap = 1024 * 1024;

  struct Options {
    std::shared_ptr<LanFileOrigins> origins;   // required
    std::filesystem::path snapshotDirectory;   // where cached copies lie ("contents/<id>.bin")
    std::int64_t sealedBodyCap = defaultSealedBodyCap;  // raised to minimumSealedBodyCap when below
    const Clock* clock = &SystemClock::shared();        // the moment entity tags are judged at
  };

  explicit LanContentRoute(Options options);

  // 200 with the whole file, 206 with one range, or 416 with "Content-Range: bytes */<size>"; each
  // with "Accept-Ranges: bytes" and "ETag", content type application/octet-stream. Throws the
  // refusals of contentSource() and LanFileAPIServerError for timed reads. A file found gone, turned
  // into a link or into anything but a regular file, or reached through a link, when it is
  // measured or opened is not found (404 "item not found" in the index form, itemNotFound in the
  // snapshot form), never the system's error; a root refused since it was mapped is 503 "index
  // unavailable" in the index form. Any other failure to open or read passes on as it is.
  HTTPResponse contentResponse(const ItemID& itemID, const HTTPRequest& request) const;

  // The file to serve, in the form the attached index decides. Snapshot form: the readable origin
  // file, else the cached copy, else 403 "the file is not readable by the agent" when something
  // unreadable exists at the origin, else LanFileAPIServerError itemNotFound (also for folders and
  // packages). Index form: the origin file only; the route errors of LanFileOrigins::indexedFile,
  // and the same 403.
  LanContentSource contentSource(const ItemID& itemID) const;
  LanContentSource indexedContentSource(const ItemID& itemID, AgentItemIndex& index) const;

  // Entity tags. A phone resumes a download with If-Range, so a tag must change whenever the bytes
  // may have changed, even by a rewrite of the same size within the same second.
  //
  // The weak tag keeps the form phones parse, "weak-v1:<size>:<n>", but <n> is a fingerprint of the
  // file's full stamp (inode, modification and status-change times to the nanosecond), a
  // non-negative 63-bit number, rather than the whole seconds of the modification time: it is only
  // ever compared as text. A file whose stamp cannot be read answers "weak-v1:0:0".
  //
  // A recorded content hash carries only the size and whole second it was taken at, so it is
  // trusted only while it cannot be stale unseen: the file has the recorded size, its modification
  // and status-change times both lie in the recorded second, and that second ended before `now`
  // (with a margin for the coarse clock of file time stamps). Any later write, a rename over the file
  // or a time stamp set back moves the status-change time past that second; a rewrite within it
  // happened before any hash was trusted for it.
  static std::string weakETag(const std::filesystem::path& servedFile);
  // The quoted hash when it is present and not empty, else weakETag().
  static std::string contentETag(const std::optional<std::string>& contentHash, const std::filesystem::path& servedFile);
  static std::string originETag(const ProviderItemSnapshot& item, const std::filesystem::path& originURL, Date now);
  static std::string indexedETag(const V3ItemRecord& record, const std::filesystem::path& originURL, Date now);

  // One range of a "Range" value: "bytes=" (exact case), no list, "S-E", "S-" or "-N", numbers
  // decimal 64-bit with an optional sign and nothing else; nothing for anything unsatisfiable.
  static std::optional<LanByteRange> parseByteRange(std::string_view value, std::int64_t fileSize);

  // The file's bytes (all of them, or those of the range; fewer when the file ends early), read
  // within the origin-read time-out when `enforceTimeout`.
  Bytes readData(const std::filesystem::path& url, const std::optional<LanByteRange>& range, bool enforceTimeout) const;

  std::int64_t sealedBodyCap() const { return sealedBodyCap_; }

 private:
  const Options options_;
  const std::int64_t sealedBodyCap_;
};

}  // namespace kestrova
