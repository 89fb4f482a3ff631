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
// longer than the cap is still written whole. The folder is created 0700 and the file 0600. Every
// append opens, writes and closes the file; nothing is buffered. Safe to call from any thread.
class LanRequestLog {
 public:
  LanRequestLog(std::filesystem::path file, std::int64_t maximumBytes);

  // Writes one line. Never fails outward: any failure drops this entry only.
  void append(const LanRequestLogEntry& entry);

  const std::filesystem::path& file() const { return file_; }

  // The request target as it may be logged: the path (cut to 512 characters plus "..." when longer)
  // and, of the query, only the first "since=" piece, and only when that piece has at most 128
  // characters. "/a?x=1&since=5&since=6" -> "/a?since=5".
  static std::string loggablePath(std::string_view target);

  // Drops an IPv6 zone ("%en0") and turns an IPv4-mapped address ("::ffff:1.2.3.4", any case) into
  // plain IPv4 text; anything else stays as received.
  static std::string normalizedIP(std::string_view address);

  // The peer address of a connected socket, normalised, or nothing.
  static std::optional<std::string> peerAddress(int socketFD);

 private:
  const std::filesystem::path file_;
  const std::int64_t maximumBytes_;
  std::mutex lock_;
};

}  // namespace kestrova
