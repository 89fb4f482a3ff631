#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/common/AgentLogFile.h"
#include "platform/time/Date.h"

namespace kestrova {

// The agent role's one logger. Every message has a key (by default the message itself); a key is
// written at most once per window, and the calls swallowed in between are reported on the next
// line that gets through for it:
//   "2026-01-05T08:09:10Z KestrovaAgent: <message> (suppressed <n> repeats)"
// A key's window starts at the last line actually written for it. A call whose time lies before
// that line (the clock was set back) is written and starts a new window. Safe to call from any
// thread; the sink runs outside the lock, so it must be thread-safe itself.
class AgentLogLimiter {
 public:
  using Sink = std::function<void(const std::string& line)>;  // the line without its line end

  explicit AgentLogLimiter(double intervalSeconds = 60, Sink sink = standardErrorSink());

  // The process-wide instance (60 s, standard error), created on first use and never destroyed.
  static AgentLogLimiter& shared();

  // Writes "line\n" to file descriptor 2 in one write() call, so lines of several threads never
  // interleave; the outcome of the write is ignored.
  static Sink standardErrorSink();

  // From now on every line written also goes to `file` (none: no longer), and to the sink only
  // while the file is not the process's standard error already (AgentLogFile::carriesStandardError).
  // The agent role gives the shared instance its log folder's file when it starts serving.
  void alsoWriteTo(std::shared_ptr<AgentLogFile> file);

  // True when a line went to the sink, false when the call was swallowed.
  bool log(std::string_view message, std::optional<std::string_view> key, Date now);
  bool log(std::string_view message, Date now) { return log(message, std::nullopt, now); }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  struct KeyState {
    Date lastEmittedAt;          // the last line written for the key
    std::int64_t suppressed = 0;  // calls swallowed since that line
  };

  const std::chrono::microseconds interval_;
  const Sink sink_;
  std::mutex lock_;
  // One entry per distinct key for the life of the limiter; looked up without copying the key.
  std::unordered_map<std::string, KeyState, KeyHash, std::equal_to<>> keys_;
  std::shared_ptr<AgentLogFile> file_;  // guarded by lock_
};

}  // namespace kestrova
