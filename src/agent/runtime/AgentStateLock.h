#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

// One agent per state folder: an exclusive flock(2) on "agent.lock" in the folder, held for as long
// as this object lives (the kernel lets go of it when the process ends, however it ends). The
// holder's process id is written into the file so that a second agent can name it.
class AgentStateLock {
 public:
  static constexpr const char* fileName = "agent.lock";

  // Makes the state folder when missing (mode 0700) and takes the lock. Throws std::runtime_error
  // naming the folder and the running agent's process id when another process holds it, and
  // std::system_error when the lock file cannot be opened or locked.
  static AgentStateLock take(const std::filesystem::path& stateDirectory);

  // The process that holds the lock on `stateDirectory` now (AgentLockHolder): the one the lock
  // file names, while it holds the lock. Nothing when no process holds it or there is no lock file.
  // The lock itself is never tried: a try would make an agent starting at that moment think that
  // another one runs.
  static std::optional<pid_t> holder(const std::filesystem::path& stateDirectory);

  AgentStateLock(AgentStateLock&&) noexcept = default;
  AgentStateLock& operator=(AgentStateLock&&) noexcept = default;

 private:
  explicit AgentStateLock(FileDescriptor file) : file_(std::move(file)) {}

  FileDescriptor file_;
};

}  // namespace kestrova
