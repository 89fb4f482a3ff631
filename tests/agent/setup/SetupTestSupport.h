#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupError.h"
#include "platform/process/CommandRunner.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// Every file under a folder with its size and modification time to the nanosecond, and every
// folder: two equal snapshots mean nothing was written, created or removed in between.
inline std::map<std::string, std::pair<std::uintmax_t, long long>> snapshotOf(const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, long long>> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    entries[entry.path().string()] = {static_cast<std::uintmax_t>(info.st_size),
                                      info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
  }
  return entries;
}

// Sets an environment variable for the length of a scope and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Runs commands for real and keeps what was asked.
class RecordingRunner final : public CommandRunner {
 public:
  CommandResult run(const Command& command) override {
    {
      std::lock_guard lock(lock_);
      commands_.push_back(command);
    }
    return spawner_.run(command);
  }
  std::vector<Command> commands() const {
    std::lock_guard lock(lock_);
    return commands_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Command> commands_;
  SpawnCommandRunner spawner_;
};

// An enroller that answers from a queue (or fails when it is empty) and counts its calls.
struct ScriptedEnroller {
  std::vector<std::optional<RelayEnrollment>> answers;  // nothing: a refused enrolment
  int calls = 0;
  std::string lastDeviceID;

  RelayEnroller enroller() {
    return RelayEnroller{[this](const std::string&, const std::string& macDeviceID) {
      lastDeviceID = macDeviceID;
      const std::size_t index = static_cast<std::size_t>(calls++);
      if (index >= answers.size() || !answers[index]) throw AgentSetupError::relayEnrollmentFailed(503);
      return *answers[index];
    }};
  }
};

// An executable shell script, for tools the code under test starts by path or from PATH.
inline std::filesystem::path writeScript(const TemporaryFolder& folder, const std::filesystem::path& relative,
                                         const std::string& body) {
  return folder.write(relative, "#!/bin/sh\n" + body, 0755);
}

inline bool isLowerHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace kestrova::testing
