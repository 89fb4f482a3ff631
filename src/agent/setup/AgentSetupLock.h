#pragma once

#include <filesystem>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

// One setup at a time per support folder, across processes: an exclusive flock(2) on
// ".setup.lock" in the support folder, held for as long as this object lives (the kernel lets go
// of it when the process ends, however it ends). The tray and the agent's "--first-run" both set
// up the same files; two setups at once would each keep a part of their own identity, device
// identifier and run configuration. The file is empty and never removed.
class AgentSetupLock {
 public:
  static constexpr const char* fileName = ".setup.lock";

  // Makes the support folder when missing (mode 0700) and waits, as long as it takes, until no
  // other process holds the lock. Throws std::system_error naming the file when it cannot be
  // opened or locked.
  static AgentSetupLock take(const std::filesystem::path& supportFolder);

  AgentSetupLock(AgentSetupLock&&) noexcept = default;
  AgentSetupLock& operator=(AgentSetupLock&&) noexcept = default;

 private:
  explicit AgentSetupLock(FileDescriptor file) : file_(std::move(file)) {}

  FileDescriptor file_;
};

}  // namespace kestrova
