#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/server/LanRequestLogEntry.h"

namespace kestrova {

// The request log: one JSON line per served request, appended to a file capped at `maximumBytes`.
// When the next line would take the file past the cap, the file becomes "<name>.1" (replacing the
// older generation) and a new file begins; a file is never rotated while empty, so a single line
// longer than the cap is still written whole. The folder is created 0700 and the file 0600.
//
// The file stays open (O_APPEND) and its size is tracked in memory, so an append is a look at the
// descriptor's link count and one write; nothing is buffered. Others may touch the file: one
// removed is noticed on the next append (link count 0) and begun anew; when the tracked size says
// rotate, the size on disk decides, since someone may have rotated or cut the file meanwhile; a
// failed write reopens the file and is tried once more. Safe to call from any thread.
class LanRequestLog {
 public:
  LanRequestLog(std::filesystem::path file, std::int64_t maximumBytes);
  ~LanRequestLog();
  LanRequestLog(const LanRequestLog&) = delete;
  LanRequestLog& operator=(const LanRequestLog&) = delete;

  // Writes one line. Never fails outward: any failure drops this entry only.
  void append(const LanRequestLogEntry& entry);

  const std::filesystem::path& file() const { return file_; }

  // The request target as it may be logged: the path (cut to 512 characters plus "..." when longer)
  // and, of the query, only the first "since=" piece, and only when that piece has at most 128
  // characters. "/a?x=1&since=5&since=6" -> "/a?since=5".
  static std::string loggablePath(std::string_view target);
  // The method as it may be logged: its first 16 characters (Unicode scalars; a request head is
  // valid UTF-8).
  static std::string loggableMethod(std::string_view method);

  // Drops an IPv6 zone ("%en0") and turns an IPv4-mapped address ("::ffff:1.2.3.4", any case) into
  // plain IPv4 text; anything else stays as received.
  static std::string normalizedIP(std::string_view address);

  // The peer address of a connected socket, normalised, or nothing.
  static std::optional<std::string> peerAddress(int socketFD);

 private:
  // Each with lock_ held. openFile() sets size_ from the file; false leaves nothing open.
  bool openFile();
  void closeFile();
  // The rotation rule applied to the file on disk; false when a due rotation failed.
  bool rotateIfFull(std::int64_t lineLength) const;

  const std::filesystem::path file_;
  const std::int64_t maximumBytes_;
  std::mutex lock_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace kestrova
