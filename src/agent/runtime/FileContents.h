#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

// Whole-file reads for the agent's small documents (status.json, roots.json, agent-config.json).
class FileContents {
 public:
  // Throws std::system_error naming the path when the file cannot be opened or read.
  static std::string read(const std::filesystem::path& path);
  // Nothing when the file does not exist; any other failure throws as read() does.
  static std::optional<std::string> readIfExists(const std::filesystem::path& path);
};

}  // namespace kestrova
