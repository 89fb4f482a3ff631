#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

// What one request's handlers note for its request-log line while it is served. Belongs to one
// request on one thread.
struct LanRequestLogRecord {
  std::optional<std::string> method;         // first 16 characters of the method
  std::optional<std::string> path;           // LanRequestLog::loggablePath of the target
  std::optional<std::string> authorization;  // "ok", "unauthorized" or "replayed"
  std::optional<std::int64_t> status;        // the status about to be written
};

}  // namespace kestrova
