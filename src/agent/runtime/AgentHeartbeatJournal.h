#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrova {

// heartbeat.jsonl: one status record per tick, each a JSON object followed by a line feed. A record
// may span lines (the status document is pretty-printed); it starts with "{" at the start of a
// line, and no line inside a record does (nested values are indented). The file is appended in
// place until it reaches kCutThreshold bytes; the append after that rewrites it atomically as the
// whole records within its last kKeptBytes plus the new record, so it stays between about 4 and a
// little over 8 MiB.
class AgentHeartbeatJournal {
 public:
  static constexpr std::uintmax_t kCutThreshold = 8388608;  // 8 MiB
  static constexpr std::uintmax_t kKeptBytes = 4194304;     // 4 MiB

  static std::filesystem::path location(const std::filesystem::path& stateDirectory) {
    return stateDirectory / "heartbeat.jsonl";
  }

  // Appends `record` and one line feed. A missing file is created atomically (mode 0600). A record
  // torn by an earlier crash or a full disk (the file does not end with a whole record) is cut off
  // first, so every record in the file stays whole. Throws std::system_error on any file failure;
  // after a failed cut the old file is left whole. `endOfLastAppend` is what an earlier call in
  // this process returned: a file still of that size ends with that whole record, so its end is
  // not read again. Returns the file's size after the append.
  static std::uintmax_t append(const std::filesystem::path& file, std::string_view record,
                               std::optional<std::uintmax_t> endOfLastAppend = std::nullopt);
};

}  // namespace kestrova
