#include "agent/common/AgentLogLimiter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace kestrova {
namespace {

std::chrono::microseconds intervalFromSeconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::microseconds(0);
  // A year is far beyond any window the agent uses and keeps the product in range.
  constexpr double kLongest = 365.0 * 24 * 3600;
  return std::chrono::microseconds(std::llround(std::min(seconds, kLongest) * 1e6));
}

}  // namespace

AgentLogLimiter::AgentLogLimiter(double intervalSeconds, Sink sink)
    : interval_(intervalFromSeconds(intervalSeconds)), sink_(std::move(sink)) {}

AgentLogLimiter& AgentLogLimiter::shared() {
  // Leaked on purpose: threads may still log while static destructors run at exit.
  static AgentLogLimiter* const instance = new AgentLogLimiter();
  return *instance;
}

AgentLogLimiter::Sink AgentLogLimiter::standardErrorSink() {
  return [](const std::string& line) {
    const std::string withEnd = line + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, withEnd.data(), withEnd.size());
  };
}

void AgentLogLimiter::alsoWriteTo(std::shared_ptr<AgentLogFile> file) {
  std::lock_guard guard(lock_);
  file_ = std::move(file);
}

bool AgentLogLimiter::log(std::string_view message, std::optional<std::string_view> key, Date now) {
  const std::string_view effectiveKey = key.value_or(message);
  std::int64_t suppressed = 0;
  std::shared_ptr<AgentLogFile> file;
  {
    std::lock_guard guard(lock_);
    const auto found = keys_.find(effectiveKey);
    if (found == keys_.end()) {
      keys_.emplace(std::string(effectiveKey), KeyState{now, 0});
    } else {
      KeyState& state = found->second;
      if (now >= state.lastEmittedAt && now - state.lastEmittedAt < interval_) {
        ++state.suppressed;
        return false;
      }
      suppressed = state.suppressed;
      state = KeyState{now, 0};
    }
    file = file_;
  }
  std::string line = dates::iso8601(now);
  line += " KestrovaAgent: ";
  line += message;
  if (suppressed > 0) line += " (suppressed " + std::to_string(suppressed) + " repeats)";
  if (file) file->append(line);
  // Standard error that goes into the same file would hold every line twice.
  if (!file || !file->carriesStandardError()) sink_(line);
  return true;
}

}  // namespace kestrova
