#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrova {

// The tick's two files in the state folder, written every tick on paths made once. status.json is
// replaced atomically: the bytes go to a temporary beside it, are flushed, renamed over the file,
// and the folder is flushed. The temporary's name ("." + "status.json" + "." + a UUID, as any
// atomic write of this system names its own, so the orphan sweep knows a crash's leftover) is
// drawn once per writer: the tick is the file's only writer, and each write renames it away.
// heartbeat.jsonl gets the same record appended (AgentHeartbeatJournal). Not thread-safe: the
// tick's thread only.
class AgentStatusWriter {
 public:
  explicit AgentStatusWriter(const std::filesystem::path& stateDirectory);

  // Replaces status.json with `text` (mode 0600). Throws std::system_error naming the step; the
  // old file is then untouched and the temporary removed.
  void writeStatus(std::string_view text);
  // Appends `text` and a line feed to heartbeat.jsonl. Throws std::system_error.
  void appendHeartbeat(std::string_view text);

  const std::filesystem::path& statusFile() const { return status_; }

 private:
  const std::filesystem::path folder_;
  const std::filesystem::path status_;
  const std::filesystem::path temporary_;
  const std::filesystem::path heartbeat_;
  std::optional<std::uintmax_t> heartbeatEnd_;  // its size after this writer's last append
};

}  // namespace kestrova
